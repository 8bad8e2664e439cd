#include "signed_updates/trust.h"

#include <stdexcept>

namespace signed_updates {

namespace {
// Far above the record's size; only keeps a broken build from parsing without bound.
constexpr std::size_t kTrustMaxBytes = 16384;
}  // namespace

common::Expected<Trust> read_trust(std::string_view text) {
    return common::json::read<Trust>(text, {.max_bytes = kTrustMaxBytes});
}

Trust load_trust_text(std::string_view text) {
    common::Expected<Trust> trust = read_trust(text);
    if (!trust) throw std::logic_error(kInvalidEmbeddedTrustText);
    return std::move(trust).value();
}

Trust load_embedded_trust() { return load_trust_text(embedded_trust_text()); }

}  // namespace signed_updates
