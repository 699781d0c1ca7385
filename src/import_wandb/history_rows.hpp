#pragma once
// A page of W&B history rows as the paged history of the W&B API sends
// them, each row a JSON text: the texts are kept one after another in one
// buffer, and a row is read in place only while it is looked at. A row of
// `{}` is five bytes of a reply; a tree, or even a view held per row, would
// cost many times that.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "json/json_view.hpp"
#include "basics/result.hpp"

namespace velmora {

class HistoryRows {
public:
    // Adds a row, once the in-place reader takes it; otherwise its error,
    // and nothing added.
    Status add(std::string text);

    std::size_t size() const { return ends_.size(); }
    bool empty() const { return ends_.empty(); }
    std::string_view text(std::size_t i) const;
    // Row `i` read in place (a row added was read once already).
    JsonView view(std::size_t i) const;

private:
    std::string texts_;
    std::vector<std::size_t> ends_;
};

}  // namespace velmora
