#pragma once

// The read-only page queries: one page with its chain gate, what a visitor may answer now,
// and the upcoming events.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ventrel/auth/user.hpp"
#include "ventrel/chain/node.hpp"
#include "ventrel/content/catalogue.hpp"
#include "ventrel/content/site.hpp"
#include "ventrel/server/context.hpp"
#include "ventrel/server/registry.hpp"
#include "ventrel/support/error.hpp"
#include "ventrel/support/json.hpp"

namespace ventrel::app {

// One page, with the route its chain must pass through (and that page's name) while the
// visitor's chain does not open it. The question is the catalogue's own, which it keeps
// alive, or one made for a dynamic path.
struct Page {
  std::shared_ptr<const content::Question> question;
  std::optional<std::pair<std::string, std::string>> chain_gate;
  // The question's JSON, when it was encoded before.
  std::shared_ptr<const std::string> question_json = nullptr;
};

struct Announcement {
  std::string id;
  std::string name;
  std::string when;  // "Wed 1 May, 18:00" in the offset the start declares
  std::string relative;
  std::optional<std::string> place;
};

struct QualifyingQuestions {
  std::vector<std::pair<std::string, std::string>> items;  // (id, name)
};

struct Announcements {
  std::vector<Announcement> items;
};

void write(json::Writer& w, const Page& page);
void write(json::Writer& w, const Announcement& announcement);
void write(json::Writer& w, const QualifyingQuestions& list);
void write(json::Writer& w, const Announcements& list);

// How far away a start is: "now", "in 5 min", "in 3 h", "tomorrow", "in 4 days".
[[nodiscard]] std::string relative_until(std::int64_t ms);

// Whether a chain node opens a page gated by `requires_chain`: the node answered that route,
// or a route the pattern matches.
[[nodiscard]] bool gate_opens(std::string_view requires_chain, const chain::ChainNode& node);

// The gate of a page that requires `requires_chain`, given the visitor's chain node when one
// could be read: nothing when the node opens it, else (`requires_chain`, the name of the page
// under that key, or "" when there is none).
[[nodiscard]] std::optional<std::pair<std::string, std::string>> chain_gate(
    const content::Catalogue& catalogue, std::string_view requires_chain,
    const std::optional<chain::ChainNode>& node);

// The pages the visitor may answer now, sorted by id, then name.
[[nodiscard]] QualifyingQuestions qualifying_questions(const content::Catalogue& catalogue,
                                                       const std::optional<auth::User>& user,
                                                       bool has_chain, std::int64_t now_ms);

// The events that have not ended, earliest start first.
[[nodiscard]] Announcements announcements(const content::Catalogue& catalogue,
                                          const std::optional<auth::User>& user,
                                          std::int64_t now_ms);

// ---- the operations ----------------------------------------------------------------

struct GetQuestionArgs {
  std::string path;
  std::optional<std::string> chain;
};

struct ListQualifyingArgs {
  bool has_chain = false;
};

// Found by the form decoder through the argument type's namespace.
[[nodiscard]] Status read(const server::args::Node& node, std::string_view path,
                          GetQuestionArgs& out);
[[nodiscard]] Status read(const server::args::Node& node, std::string_view path,
                          ListQualifyingArgs& out);

// GetSite: the current site configuration, the snapshot the host installed last.
[[nodiscard]] Result<std::shared_ptr<const content::SiteConfig>> get_site(
    const server::Context& context, const server::NoArgs& args);

// GetQuestion: the page at `path` (nothing when there is none) and, for a gated page, whether
// the visitor's chain opens it.
[[nodiscard]] Result<std::optional<Page>> get_question(const server::Context& context,
                                                       const GetQuestionArgs& args);

// ListQualifyingQuestions: what the visitor may answer now.
[[nodiscard]] Result<QualifyingQuestions> list_qualifying_questions(const server::Context& context,
                                                                    const ListQualifyingArgs& args);

// ListAnnouncements: the events that have not ended.
[[nodiscard]] Result<Announcements> list_announcements(const server::Context& context,
                                                       const server::NoArgs& args);

}  // namespace ventrel::app
