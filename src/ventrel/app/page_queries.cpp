// GetQuestion, ListQualifyingQuestions and ListAnnouncements.

#include "ventrel/app/queries.hpp"
#include "ventrel/nats/key_value.hpp"
#include "ventrel/server/registry.hpp"

namespace ventrel::app {

namespace {

struct GetQuestionArgs {
  std::string path;
  std::optional<std::string> chain;
};

[[nodiscard]] Status read(const server::args::Node& node, std::string_view path,
                          GetQuestionArgs& out) {
  return server::args::read_record(node, path, server::args::required("path", out.path),
                                   server::args::optional("chain", out.chain));
}

struct ListQualifyingArgs {
  bool has_chain = false;
};

[[nodiscard]] Status read(const server::args::Node& node, std::string_view path,
                          ListQualifyingArgs& out) {
  return server::args::read_record(node, path, server::args::required("has_chain", out.has_chain));
}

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

// GetQuestion: the page at `path` and, for a gated page, whether the visitor's chain opens it.
const server::Registration kGetQuestion{server::make_operation<GetQuestionArgs>(
    "/api/get_question",
    [](const server::Context& context, GetQuestionArgs args) -> Result<std::optional<Page>> {
      const auto catalogue = context.state.catalogue->load();
      auto question = content::resolve_question(*catalogue, args.path);
      if (!question) return std::nullopt;
      Page page{std::move(*question), std::nullopt};
      if (const auto& requires_chain = page.question.requires_chain) {
        std::optional<chain::ChainNode> node;
        if (args.chain) {
          if (!context.may_wait) {
            context.defer();
            return std::nullopt;
          }
          node = read_chain_node(context.state.nats, *args.chain);
        }
        page.chain_gate = chain_gate(*catalogue, *requires_chain, node);
      }
      return page;
    },
    server::Runs::Quick)};

// ListQualifyingQuestions: what the visitor may answer now.
const server::Registration kListQualifyingQuestions{server::make_operation<ListQualifyingArgs>(
    "/api/list_qualifying_questions",
    [](const server::Context& context, ListQualifyingArgs args) -> Result<QualifyingQuestions> {
      const auto catalogue = context.state.catalogue->load();
      auto user = auth::signed_in_user(context);
      if (!user) return std::unexpected(std::move(user.error()));
      return qualifying_questions(*catalogue, *user, args.has_chain, context.state.clock());
    })};

// ListAnnouncements: the events that have not ended.
const server::Registration kListAnnouncements{server::make_operation<server::NoArgs>(
    "/api/list_announcements",
    [](const server::Context& context, server::NoArgs) -> Result<Announcements> {
      const auto catalogue = context.state.catalogue->load();
      auto user = auth::signed_in_user(context);
      if (!user) return std::unexpected(std::move(user.error()));
      return announcements(*catalogue, *user, context.state.clock());
    })};

}  // namespace

}  // namespace ventrel::app
