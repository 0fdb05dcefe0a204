/*
 * Encrypts and decrypts configuration values with AES-256-CBC through OpenSSL's EVP interface,
 * using the key and IV of an AesSecret. An encrypted value is written as "AES256:" followed by the
 * hex of the ciphertext. decryptNode uses the overload that takes the secret from the environment,
 * so that a YAML scalar holding such a text is replaced by a new node with the plain value. Each
 * failure, from creating the context to checking the padding, returns the empty text, so a caller
 * cannot tell an error from an empty plain value.
 */
#include "foundation/decrypt_node.h"

#include <boost/algorithm/hex.hpp>
#include <openssl/evp.h>

#include <iterator>
#include <memory>

namespace Gateway::Cfg {

namespace {

constexpr std::string_view kPrefix = "AES256:";

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// The context is owned through EVP_CIPHER_CTX_free, so each early return below releases it.
CipherCtx newContext()
{
    return CipherCtx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
}

} // namespace

std::string encryptValue(std::string_view plain, const AesSecret& secret)
{
    CipherCtx ctx = newContext();
    if (!ctx || EVP_EncryptInit_ex2(ctx.get(), EVP_aes_256_cbc(), secret.key.data(), secret.iv.data(), nullptr) != 1)
        return {};
    // Padding can add up to one block, so the plain size plus one block bounds the output; for
    // example, 20 bytes of plain text give 32 bytes of ciphertext.
    std::string cipher(plain.size() + EVP_MAX_BLOCK_LENGTH, '\0');
    int updated = 0;
    int finished = 0;
    auto* out = reinterpret_cast<unsigned char*>(cipher.data());
    if (EVP_EncryptUpdate(ctx.get(), out, &updated, reinterpret_cast<const unsigned char*>(plain.data()),
                          static_cast<int>(plain.size())) != 1
        || EVP_EncryptFinal_ex(ctx.get(), out + updated, &finished) != 1)
        return {};
    cipher.resize(static_cast<std::size_t>(updated + finished));

    std::string text(kPrefix);
    boost::algorithm::hex(cipher.begin(), cipher.end(), std::back_inserter(text));
    return text;
}

std::string decryptValue(std::string_view text, const AesSecret& secret)
{
    if (text.size() < kPrefix.size() || text.substr(0, kPrefix.size()) != kPrefix)
        return {};
    std::string cipher;
    try {
        boost::algorithm::unhex(text.begin() + kPrefix.size(), text.end(), std::back_inserter(cipher));
    } catch (const boost::algorithm::hex_decode_error&) {
        return {};
    }
    // A text that is exactly "AES256:", with nothing after the prefix, is rejected here, before
    // any cipher setup.
    if (cipher.empty())
        return {};

    CipherCtx ctx = newContext();
    if (!ctx || EVP_DecryptInit_ex2(ctx.get(), EVP_aes_256_cbc(), secret.key.data(), secret.iv.data(), nullptr) != 1)
        return {};
    // Room for one extra block: the library's documented bound for an update step.
    std::string plain(cipher.size() + EVP_MAX_BLOCK_LENGTH, '\0');
    int updated = 0;
    int finished = 0;
    auto* out = reinterpret_cast<unsigned char*>(plain.data());
    if (EVP_DecryptUpdate(ctx.get(), out, &updated, reinterpret_cast<const unsigned char*>(cipher.data()),
                          static_cast<int>(cipher.size())) != 1
        || EVP_DecryptFinal_ex(ctx.get(), out + updated, &finished) != 1)
        return {};
    plain.resize(static_cast<std::size_t>(updated + finished));
    return plain;
}

std::string decryptValue(std::string_view text)
{
    AesSecret secret;
    // fromEnvironment returns an error text, and a non-empty one means the setting is malformed.
    if (!AesSecret::fromEnvironment(secret).empty())
        return {};
    return decryptValue(text, secret);
}

std::pair<YAML::Node, bool> decryptNode(const YAML::Node& node)
{
    if (node.IsDefined() && node.IsScalar()) {
        std::string plain = decryptValue(node.Scalar());
        // A new node, not a change of the parsed tree: a YAML alias of this value must still
        // read as encrypted, or it would be dumped in the clear.
        if (!plain.empty())
            return {YAML::Node(plain), true};
    }
    return {node, false};
}

} // namespace Gateway::Cfg
