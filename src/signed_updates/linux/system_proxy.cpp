#include "signed_updates/proxy.h"

namespace signed_updates {

namespace {

// The Linux desktop keeps no per-user proxy store that all programs share; proxies come from the
// environment variables, which the route consults first.
class NoSystemProxy final : public SystemProxySettings {
public:
    std::optional<SystemProxyValues> read() const override { return std::nullopt; }
};

}  // namespace

const SystemProxySettings& platform_proxy_settings() {
    static const NoSystemProxy settings;
    return settings;
}

}  // namespace signed_updates
