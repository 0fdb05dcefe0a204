#include "foundation/masked_query.h"

#include <boost/system/system_error.hpp>

namespace Gateway {

namespace {

constexpr std::string_view kMasked = "****";

} // namespace

std::string maskedQuery(std::string_view encodedQuery)
{
    // Read through a URL: its query setter percent-encodes what a query cannot hold raw and
    // refuses a malformed escape. (boost::urls::parse_query reads past the end of a text that
    // is not zero-terminated, as a request target is.)
    boost::urls::url holder;
    try {
        holder.set_encoded_query(encodedQuery);
    } catch (const boost::system::system_error&) {
        return std::string(kMasked);
    }
    std::string out;
    bool first = true;
    for (const auto& param : holder.encoded_params()) {
        if (!first)
            out += '&';
        first = false;
        out.append(param.key.data(), param.key.size());
        if (param.has_value) {
            out += '=';
            out += kMasked;
        }
    }
    return out;
}

std::string maskedTarget(std::string_view target)
{
    const std::size_t question = target.find('?');
    if (question == std::string_view::npos)
        return std::string(target);
    return std::string(target.substr(0, question + 1)) + maskedQuery(target.substr(question + 1));
}

void maskQueryValues(boost::urls::url& url)
{
    if (url.has_query())
        url.set_encoded_query(maskedQuery(url.encoded_query()));
}

} // namespace Gateway
