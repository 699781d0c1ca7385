#pragma once
// tests/fakes/fake_clickhouse.py as a child process for C++ tests.

#include <string>

#include "json/json_write.hpp"
#include "support/fake_process.hpp"

namespace velmora::testing {

class FakeClickHouseProcess : public FakeProcess {
public:
    FakeClickHouseProcess(const std::string& user = "u", const std::string& password = "p",
                          const std::string& database = "db")
        : FakeProcess("fake_clickhouse.py", {"--user", user, "--password", password, "--database", database}) {}

    // `steps_json`: a JSON array of statuses or step objects.
    void script(const std::string& key, const std::string& steps_json) {
        Json body;
        body["key"] = key;
        body["steps"] = Json::parse(steps_json);
        control("POST", "/_fake/script", json_compact(body));
    }
    Json requests() { return Json::parse(control("GET", "/_fake/requests", "")); }
    Json state() { return Json::parse(control("GET", "/_fake/state", "")); }
    void reset() { control("POST", "/_fake/reset", "{}"); }
};

}  // namespace velmora::testing
