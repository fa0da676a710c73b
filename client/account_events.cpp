#include "client/account_events.hpp"

namespace tsr {

AccountEventsState initial_talent_subscription() {
    AccountEventsState s;
    s.subscription = ordered_json::object();
    s.subscription["type"] = "talent.subscribe";
    s.subscription["recruits"] = ordered_json::array();
    s.subscription["cards"] = false;
    return s;
}

}  // namespace tsr
