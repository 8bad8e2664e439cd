#include "signed_updates/target_identity.h"

#include "signed_updates/manifest.h"

namespace signed_updates {

namespace {

TargetIdentity identity_of(const EncryptedTarget& t) {
    return TargetIdentity{t.layout, t.nvs_identity, t.family ? &*t.family : nullptr, t.keyset ? &*t.keyset : nullptr,
                          t.build ? &*t.build : nullptr};
}

}  // namespace

common::Status check_target_identity(const EncryptedTarget& target, const StageBPins& pins) {
    return check_identity(identity_of(target), pins);
}

common::Expected<nlohmann::json> identity_profile_for(const EncryptedTarget& target) {
    return profile_for_identity(identity_of(target));
}

}  // namespace signed_updates
