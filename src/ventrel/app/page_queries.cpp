// GetQuestion, ListQualifyingQuestions and ListAnnouncements.

#include <memory>
#include <mutex>
#include <unordered_map>

#include "ventrel/app/queries.hpp"
#include "ventrel/content/json_writers.hpp"
#include "ventrel/nats/key_value.hpp"
#include "ventrel/server/encoded.hpp"
#include "ventrel/server/registry.hpp"

namespace ventrel::app {

namespace {

// The JSON of the pages shown lately, for the one catalogue they belong to. Bounded in
// bytes, since a catalogue may hold many pages: when full it starts over.
class PageJson {
 public:
  static constexpr std::size_t kMaxBytes = 512 * 1024;

  // The JSON of `question`, one of `catalogue`'s own pages.
  std::shared_ptr<const std::string> get(const std::shared_ptr<const content::Catalogue>& catalogue,
                                         const content::Question& question) {
    {
      const std::lock_guard lock(mutex_);
      if (!same_owner(catalogue)) {
        json_.clear();
        bytes_ = 0;
        of_ = catalogue;
      }
      if (const auto found = json_.find(&question); found != json_.end()) return found->second;
    }
    json::Writer w;
    content::write(w, question);
    auto text = std::make_shared<const std::string>(w.take());
    const std::lock_guard lock(mutex_);
    if (same_owner(catalogue) && text->size() <= kMaxBytes) {
      if (bytes_ + text->size() > kMaxBytes) {
        json_.clear();
        bytes_ = 0;
      }
      if (json_.emplace(&question, text).second) bytes_ += text->size();
    }
    return text;
  }

 private:
  // A new catalogue at a reused address is never mistaken for the old one (nor its pages).
  [[nodiscard]] bool same_owner(const std::shared_ptr<const content::Catalogue>& catalogue) const {
    return server::same_snapshot(of_, catalogue);
  }

  std::mutex mutex_;
  std::weak_ptr<const content::Catalogue> of_;
  std::unordered_map<const content::Question*, std::shared_ptr<const std::string>> json_;
  std::size_t bytes_ = 0;
};

PageJson page_json;

// Each thread's own copies of the pages it showed lately, in front of the shared cache: a page
// many visitors ask for at once is then found without a lock, and the copy handed out counts
// its readers on this thread's cache lines rather than on lines every thread writes.
class LocalPageJson {
 public:
  static constexpr std::size_t kMaxBytes = 64 * 1024;

  std::shared_ptr<const std::string> get(const std::shared_ptr<const content::Catalogue>& catalogue,
                                         const content::Question& question) {
    if (!server::same_snapshot(of_, catalogue)) {
      json_.clear();
      bytes_ = 0;
      of_ = catalogue;
    }
    if (const auto found = json_.find(&question); found != json_.end()) return found->second;
    auto shared = page_json.get(catalogue, question);
    if (shared->size() > kMaxBytes) return shared;
    if (bytes_ + shared->size() > kMaxBytes) {
      json_.clear();
      bytes_ = 0;
    }
    auto own = std::make_shared<const std::string>(*shared);
    bytes_ += own->size();
    json_.emplace(&question, own);
    return own;
  }

 private:
  std::weak_ptr<const content::Catalogue> of_;
  std::unordered_map<const content::Question*, std::shared_ptr<const std::string>> json_;
  std::size_t bytes_ = 0;
};

thread_local LocalPageJson local_page_json;

// The node stored for `chain`; nothing when it cannot be read for any reason (no bucket, no
// live entry, a key the bucket refuses, a store failure, a value that is not a node).
std::optional<chain::ChainNode> read_chain_node(const nats::Client& client,
                                                std::string_view chain) {
  const auto bucket = nats::open_bucket(client, chain::kBucket);
  if (!bucket) return std::nullopt;
  const auto value = nats::get_value(*bucket, chain);
  if (!value || !*value) return std::nullopt;
  auto node = chain::decode_node(**value);
  if (!node) return std::nullopt;
  return std::move(*node);
}

}  // namespace

Status read(const server::args::Node& node, std::string_view path, GetQuestionArgs& out) {
  return server::args::read_record(node, path, server::args::required("path", out.path),
                                   server::args::optional("chain", out.chain));
}

Status read(const server::args::Node& node, std::string_view path, ListQualifyingArgs& out) {
  return server::args::read_record(node, path, server::args::required("has_chain", out.has_chain));
}

Result<std::optional<Page>> get_question(const server::Context& context,
                                         const GetQuestionArgs& args) {
  auto catalogue = context.state.catalogue->load();
  // Alive while `catalogue` holds it, and once moved into the page, while the page does.
  const content::Catalogue& pages = *catalogue;
  Page page;
  // A page of the catalogue is shown as it stands, without a copy, and encoded once.
  if (const auto* stored = pages.find(args.path)) {
    page.question_json = local_page_json.get(catalogue, *stored);
    // Moved, not copied: a copy would count on the catalogue's references, which every
    // thread answering a page writes.
    page.question = std::shared_ptr<const content::Question>(std::move(catalogue), stored);
  } else if (auto made = content::resolve_question(pages, args.path)) {
    page.question = std::make_shared<const content::Question>(std::move(*made));
  } else {
    return std::nullopt;
  }
  if (const auto& requires_chain = page.question->requires_chain) {
    std::optional<chain::ChainNode> node;
    if (args.chain) {
      if (!context.may_wait) return fail("reading the chain node would wait", ErrorKind::WouldWait);
      node = read_chain_node(context.state.nats, *args.chain);
    }
    page.chain_gate = chain_gate(pages, *requires_chain, node);
  }
  return page;
}

Result<QualifyingQuestions> list_qualifying_questions(const server::Context& context,
                                                      const ListQualifyingArgs& args) {
  const auto catalogue = context.state.catalogue->load();
  auto user = auth::signed_in_user(context);
  if (!user) return std::unexpected(std::move(user.error()));
  return qualifying_questions(*catalogue, *user, args.has_chain, context.state.clock());
}

Result<Announcements> list_announcements(const server::Context& context,
                                         const server::NoArgs& /*args*/) {
  const auto catalogue = context.state.catalogue->load();
  auto user = auth::signed_in_user(context);
  if (!user) return std::unexpected(std::move(user.error()));
  return announcements(*catalogue, *user, context.state.clock());
}

namespace {

const server::Registration kGetQuestion{server::make_operation<GetQuestionArgs>(
    "/api/get_question", get_question, server::Runs::Quick)};

const server::Registration kListQualifyingQuestions{server::make_operation<ListQualifyingArgs>(
    "/api/list_qualifying_questions", list_qualifying_questions)};

const server::Registration kListAnnouncements{
    server::make_operation<server::NoArgs>("/api/list_announcements", list_announcements)};

}  // namespace

}  // namespace ventrel::app
