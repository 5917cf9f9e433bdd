#pragma once

// Moving stored answers through the states of their bucket: by a signed-in member of a
// resource's group along the resource's transitions, or by the answerer along the
// alternative's self transition. Each move writes the event (when the bucket has a schema),
// then the stored record, then announces the move linked into the answer chain.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "ventrel/aggregates/engine.hpp"
#include "ventrel/auth/user.hpp"
#include "ventrel/content/question.hpp"
#include "ventrel/server/app_state.hpp"
#include "ventrel/support/error.hpp"
#include "ventrel/support/json.hpp"

namespace ventrel::answers {

// One move of a `TransitionAnswers` call.
struct TransitionItem {
  std::string feature_name;
  std::string item_id;
  std::string to;
};

// The payload of a move's event, its announced responses and what its chain hash covers:
// {"by":…,"item":…,"to":…}.
[[nodiscard]] json::Value transition_record(std::string_view to, std::string_view item_id,
                                            std::string_view by);

// Moves the record `id` of a schema-governed bucket to `to`, only from `current_state`, the
// stored state the caller's checks held for: a history elsewhere is a `Conflict`. A record
// without any event
// history (stored while seeding failed, or before the bucket had a schema) is first seeded
// once from its stored state `current_state`, then moved. With `cache`, a record this
// process has replayed before is moved from its remembered state (see the engine).
[[nodiscard]] std::expected<aggregates::Aggregate, aggregates::TransitionError>
transition_or_reseed(const nats::Client& client, const aggregates::AggregateSchema& schema,
                     std::string_view id, std::string_view to, std::string_view current_state,
                     const json::Value& payload, std::int64_t now_ms,
                     aggregates::RecordCache* cache = nullptr);

// One item of `TransitionAnswers`, for the page `question_id` (looked up exactly) and its
// alternative. Fails with the message the caller reports for the item.
[[nodiscard]] Status apply_transition(const server::AppState& state, std::string_view question_id,
                                      const content::Alternative& alternative,
                                      const auth::User& user, const TransitionItem& item);

// `SelfTransitionAnswer`: the answerer, recognised by the e-mail address stored in the
// answer's responses, moves it out of "open" along the alternative's self transition. An
// unknown id or a wrong address counts as a failed attempt of `client` (its address; empty
// when unknown) and of the answer; past the state's limits every attempt is refused for a
// while.
[[nodiscard]] Status self_transition_answer(const server::AppState& state,
                                            std::string_view question_id,
                                            std::string_view alternative, std::string_view item_id,
                                            std::string_view email, std::string_view client = {});

}  // namespace ventrel::answers
