// The model catalogue: read tolerantly from whatever the gateway lists, and fetched from the
// fake cloud over the real HTTP stack.
#include "core/services/catalogue.hpp"

#include <gtest/gtest.h>

#include "core/services/data_service.hpp"
#include "fake_cloud.hpp"
#include "support/fake_transport.hpp"
#include "support/tempdir.hpp"

namespace korvanta::services {
namespace {

using nlohmann::json;

// One price arrives as a JSON number and the other as a string of digits, and both must read
// alike. The unit is a billionth of a rouble, so 150000000 becomes 0.15 and "600000000" becomes
// 0.6.
TEST(ModelCatalogue, ReadsEveryFieldThatIsThere) {
    const json list = json::parse(R"([{
        "id": "qwen3", "name": "Qwen3 235B", "context_length": 131072, "status": "available",
        "pricing": {"input_rub_nano_per_1k_tokens": 150000000,
                    "output_rub_nano_per_1k_tokens": "600000000"}}])");
    const ModelCatalogue catalogue = parse_model_catalogue(list);
    ASSERT_EQ(catalogue.size(), 1u);
    const CatalogueEntry& e = catalogue.at("qwen3");
    EXPECT_EQ(e.name, "Qwen3 235B");
    EXPECT_EQ(e.context_length, 131072);
    EXPECT_EQ(e.status, "available");
    // An assertion rather than an expectation, because the next lines dereference both optionals
    // and that is undefined when either is empty.
    ASSERT_TRUE(e.input_rub_per_1k && e.output_rub_per_1k);
    EXPECT_EQ(*e.input_rub_per_1k, Decimal::parse("0.15"));
    EXPECT_EQ(*e.output_rub_per_1k, Decimal::parse("0.6"));
}

// Each member left out where it is absent or cannot stand for its field; the rest stays.
TEST(ModelCatalogue, AbsentOrMalformedMembersAreLeftOut) {
    // The expected value is a whole entry, so a row fails not only when its own member is read
    // wrongly but also when anything else slips into the entry.
    const struct {
        const char* about;
        const char* entry;  // the members besides "id": "m"
        CatalogueEntry expected;
    } cases[] = {
        {"nothing but the id", "", {}},
        {"nulls", R"("name": null, "context_length": null, "status": null, "pricing": null)", {}},
        {"empty texts", R"("name": "", "status": "")", {}},
        {"a name that is no text", R"("name": 7, "status": ["ok"])", {}},
        {"zero context", R"("context_length": 0)", {}},
        {"negative context", R"("context_length": -5)", {}},
        {"fractional context", R"("context_length": 1.5)", {}},
        {"context as words", R"("context_length": "много")", {}},
        {"context as digits", R"("context_length": "8192")", {.context_length = 8192}},
        {"context beyond 64 bits", R"("context_length": 99999999999999999999999)", {}},
        {"pricing that is no object", R"("pricing": "дёшево")", {}},
        {"prices negative, boolean, words",
         R"("pricing": {"input_rub_nano_per_1k_tokens": -1,
                        "output_rub_nano_per_1k_tokens": true})",
         {}},
        {"price as words", R"("pricing": {"input_rub_nano_per_1k_tokens": "free"})", {}},
        {"one price only",
         R"("pricing": {"output_rub_nano_per_1k_tokens": 5})",
         {.output_rub_per_1k = Decimal::parse("5E-9")}},
        {"a zero price is a price",
         R"("pricing": {"input_rub_nano_per_1k_tokens": 0})",
         {.input_rub_per_1k = Decimal(0)}},
    };
    for (const auto& c : cases) {
        // The comma is added only when there are members to follow. The first row has none, and a
        // comma left hanging after the id would make the JSON parser throw before the catalogue is
        // reached.
        const std::string text =
            std::string(R"([{"id": "m")") + (*c.entry ? ", " : "") + c.entry + "}]";
        const ModelCatalogue catalogue = parse_model_catalogue(json::parse(text));
        ASSERT_EQ(catalogue.size(), 1u) << c.about;
        EXPECT_EQ(catalogue.at("m"), c.expected) << c.about;
    }
}

// A null and an object give an empty catalogue instead of an exception. Of the eight elements in
// the array, five have no usable id and are dropped; the two that share an id become one entry and
// the first of them wins, which leaves two.
TEST(ModelCatalogue, ElementsWithoutAnIdAndListsOfOtherKindsGiveNothing) {
    EXPECT_TRUE(parse_model_catalogue(json()).empty());
    EXPECT_TRUE(parse_model_catalogue(json::object({{"data", json::array()}})).empty());
    const ModelCatalogue catalogue = parse_model_catalogue(json::parse(R"([
        7, "m", null, {"name": "no id"}, {"id": ""},
        {"id": 42, "name": "numbered"},
        {"id": "twice", "name": "first"}, {"id": "twice", "name": "second"}])"));
    ASSERT_EQ(catalogue.size(), 2u);
    // A numeric id reads as its digits, as the metrics rows name such a model.
    EXPECT_EQ(catalogue.at("42").name, "numbered");
    EXPECT_EQ(catalogue.at("twice").name, "first");
}

// At least two decimals are shown and trailing zeros beyond them are dropped: 1234.5 is padded to
// 1 234,50, while 0.150000000 shrinks to 0,15. Nothing is rounded, so 0.155 keeps its third
// decimal and 5E-9 is written out in full.
TEST(ModelCatalogue, PricesShowEveryDigitBelowTheCents) {
    const struct {
        const char* rub;
        const char* expected;
    } cases[] = {
        {"0", "0,00 ₽"},           {"0.150000000", "0,15 ₽"}, {"0.000150000", "0,00015 ₽"},
        {"5E-9", "0,000000005 ₽"}, {"1234.5", "1 234,50 ₽"},  {"1234.56789", "1 234,56789 ₽"},
        {"0.155", "0,155 ₽"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(price_text(Decimal::parse(c.rub)), c.expected) << c.rub;
    }
}

struct CatalogueCloud : ::testing::Test {
    fake::FakeCloud cloud{[] {
        fake::FakeCloudOptions o;
        o.keep_alive_seconds = 0;
        return o;
    }()};
    Settings settings;
    Credentials credentials{fake::DEMO_USER, fake::DEMO_PASSWORD, fake::DEMO_PROJECT,
                            fake::DEMO_DOMAIN, fake::DEMO_TOKEN};

    // Proxy variables are cleared before any request, since an HTTP stack that honours them could
    // send the fake's traffic elsewhere. The settings take their addresses from the fake once it
    // has been started.
    CatalogueCloud() {
        test::clear_proxy_variables();
        cloud.start();
        settings.api_base_url = cloud.base_url();
        settings.identity_url = cloud.identity_url();
    }
};

TEST_F(CatalogueCloud, TheFakesModelsComeWithContextLengthsAndPrices) {
    // No store and no transport are handed in, so the requests go over the real HTTP stack. The
    // sleep is still faked, which keeps waits between retries out of the test's running time.
    const DataService service(settings, credentials, nullptr, nullptr,
                              {.sleep = std::make_shared<test::FakeSleep>()});
    const ModelCatalogue catalogue = service.model_catalogue(service.inputs());
    ASSERT_EQ(catalogue.size(), 5u);
    const CatalogueEntry& e = catalogue.at("qwen3-235b-a22b-instruct");
    EXPECT_EQ(e.name, "Qwen3 235B A22B Instruct");
    EXPECT_EQ(e.context_length, 131072);
    EXPECT_EQ(e.status, "available");
    EXPECT_TRUE(e.input_rub_per_1k && e.output_rub_per_1k);

    // A failed fetch reaches the caller as an exception, so it cannot be mistaken for a catalogue
    // without models.
    cloud.set_scenario("offline");
    EXPECT_THROW((void)service.model_catalogue(service.inputs()), std::exception);

    // The cloud is still offline here, and a request would throw as it did just above. The empty
    // catalogue therefore shows that without a password the service returns before asking.
    Credentials no_user = credentials;
    no_user.password.clear();
    const DataService without(settings, no_user);
    EXPECT_TRUE(without.model_catalogue(without.inputs()).empty());
}

}  // namespace
}  // namespace korvanta::services
