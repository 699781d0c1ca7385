#pragma once
// tests/fakes/fake_ingest.py as a child process for C++ tests, with its
// control endpoint (/_fake/...) wrapped in typed calls.
//
//   FakeIngestProcess fake;                 // started, port known
//   fake.script("/ingest/batch", R"([503, 503, 200])");
//   ... point the code under test at fake.url() ...
//   Json reqs = fake.requests();            // every request recorded
//
// The process is stopped (SIGTERM, then SIGKILL) when the object goes.

#include <string>

#include <curl/curl.h>

#include "json/json_write.hpp"
#include "support/fake_process.hpp"

namespace velmora::testing {

class FakeIngestProcess : public FakeProcess {
public:
    FakeIngestProcess() : FakeProcess("fake_ingest.py", {"--control"}) {}

    // Queues reply steps: `steps_json` is a JSON array of statuses or step objects.
    void script(const std::string& endpoint, const std::string& steps_json) {
        Json body;
        body["endpoint"] = endpoint;
        body["steps"] = Json::parse(steps_json);
        control("POST", "/_fake/script", json_compact(body));
    }
    void add_run(const std::string& run_id, const std::string& storage_key, unsigned generation = 1) {
        Json body;
        body["run_id"] = run_id;
        body["storage_key"] = storage_key;
        body["generation"] = generation;
        control("POST", "/_fake/run", json_compact(body));
    }
    void set_valid_keys(const std::string& keys_json) {
        control("POST", "/_fake/keys", R"({"valid":)" + keys_json + "}");
    }
    void reset() { control("POST", "/_fake/reset", "{}"); }
    Json requests() { return Json::parse(control("GET", "/_fake/requests", "")); }
    Json state() { return Json::parse(control("GET", "/_fake/state", "")); }
    std::string upload(const std::string& key) {
        char* esc = curl_easy_escape(nullptr, key.c_str(), static_cast<int>(key.size()));
        std::string q = esc;
        curl_free(esc);
        return control("GET", "/_fake/upload?key=" + q, "");
    }
};

}  // namespace velmora::testing
