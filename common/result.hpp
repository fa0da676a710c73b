#pragma once
// Results as values: `Result<T, E>` is std::expected that the compiler will
// not let a caller drop, and TSR_TRY / TSR_CO_TRY hand a failure up in one
// line so the happy path reads straight down:
//
//     Result<Config> load() {
//         std::string text = TSR_TRY(read_file(path));
//         TSR_TRY(check(text));            // a Result<void, ...> works too
//         return parse(text);
//     }
//
// TSR_TRY_PREFIXED("reading the settings: ", read_file(path)) puts the
// failing step before a string error's text; TSR_CHECK(name) hands up the
// failure of a result held in a name and leaves its value there.
//
// The error converts to the caller's error type, so a narrower error can
// flow into a wider one (a `platform::SystemError` into `Error`).
#include <expected>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace tsr {

template <class T, class E = std::string>
class [[nodiscard]] Result : public std::expected<T, E> {
  public:
    using std::expected<T, E>::expected;
    Result(std::expected<T, E> other) : std::expected<T, E>(std::move(other)) {}

    // Two results compare as the expecteds they are; without this the
    // standard's value comparison would take the other Result as a value.
    template <class T2, class E2>
    friend bool operator==(const Result& a, const Result<T2, E2>& b) {
        return static_cast<const std::expected<T, E>&>(a) == static_cast<const std::expected<T2, E2>&>(b);
    }
};

// What kind of failure an error between modules is, for callers that act on
// it; the text says which step failed and why.
enum class ErrorKind {
    Invalid,      // the input was refused
    NotFound,     // what was asked for does not exist
    Unavailable,  // a system facility or peer cannot be reached now
    System,       // a system call failed
    Cancelled,    // the work was stopped before it ended
    Internal,     // anything else
};

struct Error {
    ErrorKind kind = ErrorKind::Internal;
    std::string text;
    // The Chinese sentence for the pages, where the failure is shown to the
    // user; empty when the text is only for the log.
    std::string user_text;

    Error() = default;
    Error(ErrorKind k, std::string t, std::string user = {}) : kind(k), text(std::move(t)), user_text(std::move(user)) {}
    // A bare text from older code is an internal error.
    Error(std::string t) : text(std::move(t)) {}

    // What the pages see: the user's sentence when there is one.
    const std::string& shown() const { return user_text.empty() ? text : user_text; }
};

// A failure that carries only its text; dropped, it would do nothing.
[[nodiscard]] inline std::unexpected<std::string> fail_text(std::string_view text) { return std::unexpected(std::string(text)); }

namespace result_detail {

template <class R>
decltype(auto) take_value(R&& r) {
    if constexpr (std::is_void_v<typename std::remove_cvref_t<R>::value_type>)
        return;
    else
        return std::move(*r);
}

// A failed result's text moved out, with `prefix` before it.
template <class R>
std::unexpected<std::string> prefixed_failure(std::string_view prefix, R& r) {
    std::string text = std::move(r).error();
    text.insert(0, prefix);
    return std::unexpected(std::move(text));
}

}  // namespace result_detail

}  // namespace tsr

// Evaluates `expr` (a Result or std::expected); on failure returns its error
// from the enclosing function, otherwise gives its value.
#define TSR_TRY(expr)                                                                   \
    ({                                                                                  \
        auto&& tsr_try_result_ = (expr);                                                \
        if (!tsr_try_result_) return std::unexpected(std::move(tsr_try_result_).error()); \
        ::tsr::result_detail::take_value(std::move(tsr_try_result_));                   \
    })

// The same inside a coroutine. `expr` must not itself co_await: g++ 12 fails
// on an await inside a statement expression, so await into a name first.
// Given a name, TSR_TRY and TSR_CO_TRY move its value out, as they do an
// expression's: read the value from what they give, or use TSR_CHECK.
#define TSR_CO_TRY(expr)                                                                   \
    ({                                                                                     \
        auto&& tsr_try_result_ = (expr);                                                   \
        if (!tsr_try_result_) co_return std::unexpected(std::move(tsr_try_result_).error()); \
        ::tsr::result_detail::take_value(std::move(tsr_try_result_));                      \
    })

// The same, with `prefix` put before a failure's text (a string error): the
// step that failed, in the words the caller's error shows.
#define TSR_TRY_PREFIXED(prefix, expr)                                                             \
    ({                                                                                             \
        auto&& tsr_try_result_ = (expr);                                                           \
        if (!tsr_try_result_) return ::tsr::result_detail::prefixed_failure((prefix), tsr_try_result_); \
        ::tsr::result_detail::take_value(std::move(tsr_try_result_));                              \
    })

#define TSR_CO_TRY_PREFIXED(prefix, expr)                                                             \
    ({                                                                                                \
        auto&& tsr_try_result_ = (expr);                                                              \
        if (!tsr_try_result_) co_return ::tsr::result_detail::prefixed_failure((prefix), tsr_try_result_); \
        ::tsr::result_detail::take_value(std::move(tsr_try_result_));                                 \
    })

// For a result held in a name (an awaited one, or one shared by reference):
// hands a failure up and leaves the result as it is, value and all.
#define TSR_CHECK(result)                                        \
    do {                                                         \
        if (!(result)) return std::unexpected((result).error()); \
    } while (0)

#define TSR_CO_CHECK(result)                                        \
    do {                                                            \
        if (!(result)) co_return std::unexpected((result).error()); \
    } while (0)
