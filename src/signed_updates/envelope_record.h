/*
 * Defines the envelope as three plain fields and describes them to the JSON layer, holding the
 * payload and signature as hex text that is neither decoded nor verified here.
 */
#pragma once
// The signed envelope record alone, for records that carry one (the update job).
#include <cstdint>
#include <string>
#include <type_traits>

#include "common/json.h"

namespace signed_updates {

struct Envelope {
    // A default-constructed envelope has schema 0, which verification refuses because it requires
    // 1.
    std::uint32_t schema = 0;
    std::string payloadHex;
    std::string signatureHex;
    // Compares the hex as text, so two envelopes whose digits differ only in case are unequal even
    // though they decode to the same bytes.
    friend bool operator==(const Envelope&, const Envelope&) = default;
};

inline const common::json::Record<Envelope>& json_record(std::type_identity<Envelope>) {
    // Built once on first use; the returned reference stays valid for later callers.
    static const auto r = common::json::Record<Envelope>("Envelope")
                              .array_form()
                              .field("schema", &Envelope::schema)
                              .field("payloadHex", &Envelope::payloadHex)
                              .field("signatureHex", &Envelope::signatureHex);
    return r;
}

}  // namespace signed_updates
