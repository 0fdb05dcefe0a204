#pragma once

#include <cstddef>

#include <boost/beast/core/error.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

namespace Gateway {

// The parser of every HTTP message read from outside (a client's request on a gateway port or
// the management port, the verification service's answer). Beside the byte limits that its
// owner sets, it bounds the number of fields and keeps the trailer out of the message:
// - A message may hold at most kFieldLimit fields, header and trailer section together. Each
//   field kept costs far more than its bytes (about 80 bytes for "a:"), so a header of tiny
//   fields within the byte limit would make a connection hold twenty times what it sent.
//   One more fails the read with header_limit, as an oversized header does.
// - Trailer fields are dropped: a field that comes after the body must not change what the
//   header said (an upgrade, a token, an Authorization, a field relayed to the client). They
//   still count against the field bound, and their bytes against the read buffer's bound.
template <bool isRequest>
class FieldBoundParser : public boost::beast::http::parser<isRequest, boost::beast::http::string_body> {
public:
    static constexpr std::size_t kFieldLimit = 100;

private:
    void on_field_impl(boost::beast::http::field name, boost::beast::string_view nameString,
                       boost::beast::string_view value, boost::beast::error_code& ec) override {
        if (++fields > kFieldLimit) {
            ec = boost::beast::http::error::header_limit;
            return;
        }
        if (this->is_header_done()) return;  // a trailer field
        this->get().insert(name, nameString, value);
    }

    std::size_t fields = 0;
};

}  // namespace Gateway
