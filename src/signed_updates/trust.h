#pragma once
// The update trust compiled into the program: the update key and the built-in update sources.
// Which trust a program carries is fixed when it is linked: the shipped executable links the
// production trust, test executables link the test trust; nothing switches it at run time.
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "common/expected.h"
#include "common/json.h"

namespace signed_updates {

struct Trust {
    std::uint32_t schema = 0;
    std::string publicKeyHex;  // the Ed25519 update key, 64 lower-case hex digits
    std::vector<std::string> sources;  // the built-in update sources, in order
};

inline const common::json::Record<Trust>& json_record(std::type_identity<Trust>) {
    static const auto r = common::json::Record<Trust>("Trust")
                              .array_form()
                              .field("schema", &Trust::schema)
                              .field("publicKeyHex", &Trust::publicKeyHex)
                              .field("sources", &Trust::sources);
    return r;
}

inline constexpr const char* kInvalidEmbeddedTrustText = "Invalid embedded update trust";

// The trust record's JSON text; defined by the trust object the program links.
std::string_view embedded_trust_text();

// Reads a trust text with the update records' reading rules; failure: the reader's text.
common::Expected<Trust> read_trust(std::string_view text);

// The linked trust. Its text is part of the program, so a text that does not read is a broken
// build: throws std::logic_error("Invalid embedded update trust").
Trust load_embedded_trust();
// The same for a given text (what load_embedded_trust does with the linked one).
Trust load_trust_text(std::string_view text);

}  // namespace signed_updates
