// libcurl is opened by the first exchange, and a library that is missing or unusable is an
// error of that exchange, never a crash.
#include <dlfcn.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "core/api/http.hpp"
#include "core/services/data_service.hpp"
#include "support/fake_transport.hpp"
#include "support/tempdir.hpp"
#include "support/test_server.hpp"

namespace korvanta::api {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// A proxy set in the developer's environment would carry these loopback requests elsewhere.
[[maybe_unused]] const bool PROXIES_CLEARED = [] {
    // Both spellings are cleared because curl reads most of these variables in either case.
    for (const char* name :
         {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
        ::unsetenv(name);
    }
    return true;
}();

// Asks the dynamic loader whether libcurl is already in this process. RTLD_NOLOAD makes dlopen
// return a handle for a resident library and null otherwise, so asking does not load it.
bool curl_loaded() {
    void* handle = dlopen("libcurl.so.4", RTLD_LAZY | RTLD_NOLOAD);
    if (handle != nullptr) {
        dlclose(handle);  // only drops the reference RTLD_NOLOAD took
    }
    return handle != nullptr;
}

// Sends one request and returns the text of the NetworkError it must raise. With no exception it
// records a test failure and returns an empty string, and exceptions of other types pass through
// to the caller.
std::string failure_of(Transport& transport) {
    HttpRequest request;
    request.url = "http://127.0.0.1:9/";
    try {
        transport.send(request, {});
    } catch (const NetworkError& error) {
        return error.what();
    }
    ADD_FAILURE() << "no NetworkError";
    return {};
}

TEST(CurlLibrary, LoadedByTheFirstExchangeNotByMakingATransport) {
    // Loading is a property of the whole process, so the check below means something only while
    // nothing has yet loaded libcurl.
    if (curl_loaded()) {
        GTEST_SKIP() << "an earlier test in this process has already loaded libcurl";
    }
    test::TestServer server;
    server.http().Get("/", [](const httplib::Request&, httplib::Response& reply) {
        reply.set_content("ok", "text/plain");
    });
    server.start();

    auto transport = make_curl_transport();
    // Checked between making the transport and using it, which is what pins the loading to the
    // exchange.
    EXPECT_FALSE(curl_loaded());
    HttpRequest request;
    request.url = server.url("/");
    EXPECT_EQ(transport->send(request, {}).body, "ok");
    EXPECT_TRUE(curl_loaded());
}

TEST(CurlLibrary, UnusableLibraryFailsEveryExchangeWithTheReason) {
    const test::TempDir dir;
    // 4096 bytes of 'x' lack the ELF signature, so the file exists but the loader rejects it.
    // `dir` has to outlive the loop that tries to open it.
    const std::string not_elf = dir.write("libcurl.so.4", std::string(4096, 'x')).string();
    // The reasons are compared as prefixes. The second stops after the path and colon because what
    // follows is not fixed here.
    const struct {
        std::string library;
        std::string reason;
    } cases[] = {
        {"/nonexistent/libcurl.so.4",
         "Сетевая библиотека не загружена (нужна libcurl 7.87.0 или новее, пакет libcurl4): "
         "/nonexistent/libcurl.so.4: нет такого файла"},
        {not_elf,
         "Сетевая библиотека не загружена (нужна libcurl 7.87.0 или новее, пакет "
         "libcurl4): " +
             not_elf + ": "},
        // A real shared library, but not libcurl.
        {"libm.so.6",
         "Сетевая библиотека libm.so.6 не подходит: в ней нет функции "
         "curl_version_info"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.library);
        CurlOptions options;
        options.library = c.library;
        // Declared outside the macro because ASSERT_NO_THROW runs its statement in a scope of its
        // own. The assertion is fatal since the next line dereferences the pointer.
        std::shared_ptr<Transport> transport;
        ASSERT_NO_THROW(transport = make_curl_transport(options));
        EXPECT_THAT(failure_of(*transport), StartsWith(c.reason));
        // Tried once: the next exchange, also of another transport, reports the same.
        EXPECT_THAT(failure_of(*transport), StartsWith(c.reason));
        EXPECT_THAT(failure_of(*make_curl_transport(options)), StartsWith(c.reason));
    }
}

// Runs a whole refresh with an unloadable library: it must return data that carries the error of
// both sources rather than throw.
TEST(CurlLibrary, MissingLibraryIsAnErrorOfEachSourceInARefresh) {
    CurlOptions options;
    options.library = "/nonexistent/libcurl.so.4";
    Settings settings;
    settings.api_base_url = "http://127.0.0.1:9";
    settings.identity_url = "http://127.0.0.1:9/identity/v3";
    const Credentials credentials{"svc", "secret-pass", "proj", "dom", "static-tok"};
    // The fake sleeper keeps any waits between attempts from slowing the test.
    services::DataService service(settings, credentials, nullptr, make_curl_transport(options),
                                  {.sleep = std::make_shared<test::FakeSleep>()});

    const services::DashboardData data = service.refresh();

    ASSERT_TRUE(data.error().has_value());
    const std::string error = *data.error();
    // The separator splits the joined message in two, and the reason is then sought in each half,
    // so one source cannot hide the silence of the other. The fatal check comes first because
    // substr throws when given npos.
    const auto gateway = error.find("; Gateway: ");
    ASSERT_NE(gateway, std::string::npos) << error;
    const std::string reason = "Сетевая библиотека не загружена";
    EXPECT_THAT(error.substr(0, gateway), StartsWith("Billing: "));
    EXPECT_THAT(error.substr(0, gateway), HasSubstr(reason));
    EXPECT_THAT(error.substr(gateway), HasSubstr(reason));
    EXPECT_FALSE(data.month_consumption.has_value());
}

}  // namespace
}  // namespace korvanta::api
