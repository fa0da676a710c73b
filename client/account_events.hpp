#pragma once
// The account event stream's state in the application state: the talent
// subscription the stream sends on every connection. The stream itself (its
// task, stop signal and reconnection) is not part of this build yet.
#include "common/json.hpp"

namespace tsr {

struct AccountEventsState {
    // The current subscription message.
    ordered_json subscription;
};

// {"type":"talent.subscribe","recruits":[],"cards":false}: no "people" yet.
AccountEventsState initial_talent_subscription();

}  // namespace tsr
