#include "common/secret_redaction.hpp"

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "common/json_write.hpp"

namespace velmora {

namespace {

using SecretList = std::vector<std::string>;

// Replaced whole on each change, so that a reader takes the list once and
// scans without holding the lock while a worker thread remembers another.
struct SecretRegistry {
    std::mutex mu;
    std::shared_ptr<const SecretList> list = std::make_shared<const SecretList>();
};

std::atomic<bool> g_any_secret{false};

SecretRegistry& secret_registry() {
    static SecretRegistry r;
    return r;
}

std::shared_ptr<const SecretList> remembered_secrets() {
    SecretRegistry& r = secret_registry();
    std::lock_guard lock(r.mu);
    return r.list;
}

bool word_byte(char c) {
    const auto b = static_cast<unsigned char>(c);
    return (b >= '0' && b <= '9') || (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || b >= 0x80;
}

// Whether the occurrence of `secret` at `at` in `text` is one to remove.
bool counts_at(std::string_view text, std::size_t at, std::string_view secret) {
    if (secret.size() >= kSecretMatchedInsideWords) return true;
    const std::size_t end = at + secret.size();
    if (at > 0 && word_byte(text[at - 1])) return false;
    return end >= text.size() || !word_byte(text[end]);
}

// Replaces the counting occurrences of one secret; false when none counted.
bool redact_one(std::string& text, std::string_view secret) {
    if (secret.empty()) return false;
    std::size_t at = text.find(secret);
    if (at == std::string::npos) return false;
    std::string out;
    std::size_t from = 0;
    bool any = false;
    for (; at != std::string::npos; at = text.find(secret, at + 1)) {
        if (at < from || !counts_at(text, at, secret)) continue;
        out.append(text, from, at - from);
        out += kRedacted;
        from = at + secret.size();
        any = true;
    }
    if (!any) return false;
    out.append(text, from);
    text = std::move(out);
    return true;
}

}  // namespace

void remember_secret(std::string_view secret) {
    if (secret.empty()) return;
    SecretRegistry& r = secret_registry();
    std::lock_guard lock(r.mu);
    if (std::find(r.list->begin(), r.list->end(), secret) != r.list->end()) return;
    auto next = std::make_shared<SecretList>(*r.list);
    next->emplace_back(secret);
    // Longest first: a key that holds a shorter one is removed whole.
    std::stable_sort(next->begin(), next->end(),
                     [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
    r.list = std::move(next);
    g_any_secret.store(true, std::memory_order_release);
}

bool any_secret_remembered() { return g_any_secret.load(std::memory_order_acquire); }

std::string redact_secrets_in(std::string_view text, std::span<const std::string> secrets) {
    std::vector<std::string_view> longest_first(secrets.begin(), secrets.end());
    std::stable_sort(longest_first.begin(), longest_first.end(),
                     [](std::string_view a, std::string_view b) { return a.size() > b.size(); });
    std::string out(text);
    for (std::string_view secret : longest_first) redact_one(out, secret);
    return out;
}

std::string redact_secrets(std::string_view text) {
    if (!any_secret_remembered()) return std::string(text);
    const auto secrets = remembered_secrets();
    std::string out(text);
    for (const std::string& secret : *secrets) redact_one(out, secret);
    return out;
}

void redact_secrets_in_json(Json& value) {
    if (!any_secret_remembered()) return;
    const auto secrets = remembered_secrets();
    auto walk = [&](auto& self, Json& v) -> void {
        if (v.is_string()) {
            std::string& s = v.get_ref<std::string&>();
            for (const std::string& secret : *secrets) redact_one(s, secret);
        } else if (v.is_structured()) {
            for (auto& item : v) self(self, item);
        }
    };
    walk(walk, value);
}

}  // namespace velmora
