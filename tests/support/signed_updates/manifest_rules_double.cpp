#include "support/signed_updates/manifest_rules_double.h"

namespace signed_updates {

common::Status check_channel_manifest(const Manifest& manifest, bool check_expiry, std::uint64_t now,
                                      const StageBPins& pins) {
    auto& d = testing::rules_double();
    ++d.calls;
    d.last = testing::RulesCall{manifest, check_expiry, now, &pins};
    if (d.fail_with) return common::Unexpected(*d.fail_with);
    return {};
}

}  // namespace signed_updates

namespace signed_updates::testing {

RulesDouble& rules_double() {
    static RulesDouble d;
    return d;
}

}  // namespace signed_updates::testing
