#pragma once
// The JSON fields of the login state, in the order the pages get them.
// Included by source files only: it brings in the JSON library.
#include "client/auth/credentials.hpp"
#include "common/json_record_fields.hpp"

namespace tsr {

template <>
struct RecordFields<AuthState> {
    using R = AuthState;
    static constexpr std::string_view name = "AuthState";
    static constexpr auto fields = std::make_tuple(
        json_field("signedIn", &R::signed_in), json_field("email", &R::email), json_field("role", &R::role),
        json_field("rememberPassword", &R::remember_password),
        json_field("rememberedPassword", &R::remembered_password));
};

}  // namespace tsr
