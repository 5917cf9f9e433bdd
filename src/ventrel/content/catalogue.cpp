/*
 * Keeps pages in a deque that never moves them and sorted vectors of pointers into it, so inserts
 * come first, then `seal`, then look-ups by binary search.
 */
#include "ventrel/content/catalogue.hpp"

#include <algorithm>

namespace ventrel::content {

Catalogue& Catalogue::operator=(const Catalogue& other) {
  if (this != &other) {
    // The other catalogue's views point into its own pages, so only the pages are copied and the
    // views are rebuilt over the copies.
    pages_ = other.pages_;
    inserting_.clear();
    seal();
  }
  return *this;
}

const Question* Catalogue::find(std::string_view id) const {
  const auto it =
      std::lower_bound(ordered_.begin(), ordered_.end(), id,
                       [](const Question* q, std::string_view key) { return q->id < key; });
  return it == ordered_.end() || (*it)->id != id ? nullptr : *it;
}

bool Catalogue::insert(Question&& question) {
  if (inserting_.contains(question.id.view())) return false;
  pages_.push_back(std::move(question));
  // The view must be of the stored page's id, since `question` has been moved from.
  inserting_.insert(pages_.back().id.view());
  return true;
}

void Catalogue::seal() {
  inserting_ = {};
  ordered_.clear();
  dynamic_.clear();
  ordered_.reserve(pages_.size());
  for (const Question& q : pages_) ordered_.push_back(&q);
  std::sort(ordered_.begin(), ordered_.end(),
            [](const Question* a, const Question* b) { return a->id < b->id; });
  for (const Question* q : ordered_)
    if (q->id.find('[') != std::string::npos) dynamic_.push_back(q);
  dynamic_.shrink_to_fit();
}

}  // namespace ventrel::content
