#pragma once

#include "foundation/aes_secret.h"

#include <yaml-cpp/yaml.h>

#include <string>
#include <string_view>
#include <utility>

namespace Gateway::Cfg {

// "AES256:" + upper-case hex of the AES-256-CBC/PKCS#7 ciphertext; the empty text on failure.
std::string encryptValue(std::string_view plain, const AesSecret& secret);

// The plain value of an "AES256:" text (hex of either case), or the empty text when it is not
// a decryptable value.
std::string decryptValue(std::string_view text, const AesSecret& secret);
// Same with the secret from the environment; the empty text when that setting is malformed.
std::string decryptValue(std::string_view text);

// For a scalar holding an encrypted value that decrypts to a non-empty text: a new scalar node
// with the plain text, and true (the parsed tree is left as written, so the new node carries no
// position: report errors at the original node). Anything else: the node itself, false.
std::pair<YAML::Node, bool> decryptNode(const YAML::Node& node);

} // namespace Gateway::Cfg
