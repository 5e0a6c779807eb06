/*
 * Turns the gateway's model list into a map by model id and formats its prices for display. Each
 * field passes through a small reader that makes an unusable value absent, so one bad field costs
 * neither its model nor the rest of the list. Failures of the request itself are not softened:
 * DataService::model_catalogue closes its client and lets them through to the caller.
 */
#include "core/services/catalogue.hpp"

#include <utility>

#include "core/api/auth.hpp"
#include "core/api/gateway.hpp"
#include "core/json/json_read.hpp"
#include "core/records/models.hpp"
#include "core/services/data_service.hpp"
#include "core/services/interpret.hpp"

namespace korvanta::services {

using nlohmann::json;

namespace {

// Missing, not text and empty all come out as absent, so a caller has one case to test.
std::optional<std::string> text_member(const json& entry, std::string_view name) {
    const json* value = detail::member(entry, name);
    if (value == nullptr || !value->is_string() || value->get_ref<const std::string&>().empty()) {
        return std::nullopt;
    }
    return value->get<std::string>();
}

std::optional<std::int64_t> context_member(const json& entry) {
    const json* value = detail::member(entry, "context_length");
    if (value == nullptr || value->is_null() || value->is_boolean()) {
        return std::nullopt;
    }
    try {
        if (value->is_number_float()) {
            return std::nullopt;  // a context of 1.5 tokens is no context length
        }
        // A value that cannot be read as a whole number throws and ends as absent in the handler
        // below; zero and negative numbers are dropped here.
        const std::int64_t n = detail::to_whole(*value, "context_length");
        return n > 0 ? std::optional(n) : std::nullopt;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Nano-roubles, given as a whole number (beyond 64 bits too) or its digits as text.
std::optional<Decimal> price_member(const json& pricing, std::string_view name) {
    const json* value = detail::member(pricing, name);
    if (value == nullptr) {
        return std::nullopt;
    }
    std::string text;
    // Tested before the ordinary number kinds, so that an integer too long for 64 bits keeps all
    // its digits. Every form is brought to text first, and the decimal is parsed from that.
    if (auto digits = big_integer_literal(*value)) {
        text = std::move(*digits);
    } else if (value->is_number_integer()) {
        text = value->dump();
    } else if (value->is_number_float()) {
        text = Decimal::double_text(value->get<double>());
    } else if (value->is_string()) {
        text = value->get<std::string>();
    } else {
        return std::nullopt;
    }
    try {
        const Decimal nano = Decimal::parse(text);
        // Zero passes: a price of nothing is a known price, unlike an absent one. 150000000
        // nano-roubles become 0.15.
        if (nano.is_negative()) {
            return std::nullopt;
        }
        return nano.divided_by(detail::NANO);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace

ModelCatalogue parse_model_catalogue(const json& list) {
    ModelCatalogue out;
    if (!list.is_array()) {
        return out;
    }
    for (const json& entry : list) {
        if (!entry.is_object()) {
            continue;
        }
        const std::string id = detail::text_or_empty(detail::member(entry, "id"));
        // Checked before the fields are read, so a repeated id cannot replace or complete the
        // first entry.
        if (id.empty() || out.contains(id)) {
            continue;
        }
        const json& pricing = detail::dict(detail::member(entry, "pricing"));
        out.emplace(id,
                    CatalogueEntry{
                        .name = text_member(entry, "name"),
                        .context_length = context_member(entry),
                        .status = text_member(entry, "status"),
                        .input_rub_per_1k = price_member(pricing, "input_rub_nano_per_1k_tokens"),
                        .output_rub_per_1k = price_member(pricing, "output_rub_nano_per_1k_tokens"),
                    });
    }
    return out;
}

// Works on the decimal's digits and power of ten: 0.0005 is "5" with exponent -4.
std::string price_text(const Decimal& rub) {
    Decimal::Parts p = rub.parts();
    // Trailing zeros below the cents say nothing: 0.1500 is 0,15.
    while (p.exponent < -2 && p.digits.size() > 1 && p.digits.back() == '0') {
        p.digits.pop_back();
        ++p.exponent;
    }
    // Two fraction digits or fewer fit the ordinary money format exactly, and so does zero however
    // many places it was written with.
    if (p.exponent >= -2 || p.digits == "0") {
        return format_rub(rub);
    }
    const auto fraction = static_cast<std::size_t>(-p.exponent);
    std::string digits = p.digits;
    // Pads on the left until one digit stands before the comma: "5" with four fraction digits
    // becomes "00005", which splits into "0" and "0005" and reads "0,0005 ₽".
    if (digits.size() <= fraction) {
        digits.insert(0, fraction + 1 - digits.size(), '0');
    }
    const std::string whole = digits.substr(0, digits.size() - fraction);
    // The whole roubles grouped as format_rub groups them; its cents are replaced.
    std::string text = format_rub(Decimal::parse(whole));
    // Only the part before the decimal comma is kept. 1234.5678 takes its grouped 1234 from here
    // and its "5678" from the digits.
    text = text.substr(0, text.find(','));
    // The sign is put back by hand because the whole part was formatted without it; for -0.0005
    // that part is a plain zero.
    return (p.negative ? "-" : "") + text + "," + digits.substr(digits.size() - fraction) + " ₽";
}

// Missing credentials or a refused URL give an empty catalogue without any request, which the
// caller cannot tell from an empty list.
ModelCatalogue DataService::model_catalogue(const RefreshInputs& in, std::stop_token stop) const {
    if (in.credentials.service_user.empty() || in.credentials.password.empty()) {
        return {};
    }
    // The password and its token go nowhere only .env points, as in the refresh.
    for (const std::string_view field : {"identity_url", "api_base_url"}) {
        // Both addresses are checked before a client exists. The reason for a refusal is not
        // passed on here.
        if (dotenv_url_refusal(in.settings, field)) {
            return {};
        }
    }
    auto tokens = std::make_shared<api::IamTokenManager>(
        api::IamClient(in.settings, in.credentials, transport_, stop));
    api::GatewayClient client(in.settings.api_base_url, tokens, in.credentials.project_id,
                              in.credentials.domain_id, client_options(stop));
    try {
        ModelCatalogue catalogue = parse_model_catalogue(client.list_models());
        client.aclose();
        return catalogue;
    } catch (...) {
        // An error from closing must not replace the one being handled; with it swallowed, the
        // rethrow below passes on the original.
        try {
            client.aclose();
        } catch (...) {
            // Closing only releases connections.
        }
        throw;
    }
}

}  // namespace korvanta::services
