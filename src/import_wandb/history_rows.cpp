#include "import_wandb/history_rows.hpp"

#include <cstdlib>
#include <utility>

namespace velmora {

Status HistoryRows::add(std::string text) {
    // The row is kept first and its own copy read: a row as long as the
    // page is then held twice while it is read, not three times.
    const std::size_t begin = texts_.size();
    texts_ += text;
    auto view = JsonView::parse(std::move(text));
    if (!view.ok()) {
        texts_.resize(begin);
        return std::move(view).take_error();
    }
    ends_.push_back(texts_.size());
    return ok_status();
}

std::string_view HistoryRows::text(std::size_t i) const {
    const std::size_t begin = i == 0 ? 0 : ends_[i - 1];
    return std::string_view(texts_).substr(begin, ends_[i] - begin);
}

JsonView HistoryRows::view(std::size_t i) const {
    auto view = JsonView::parse(std::string(text(i)));
    // Taken once by add(), the same bytes are taken again.
    if (!view.ok()) std::abort();
    return std::move(*view);
}

}  // namespace velmora
