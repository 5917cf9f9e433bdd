/*
 * Reports which server leads a stream and which others hold copies, and asks the leader to give up
 * that role. stream_peers uses the stream info call of nats.c and copies names out of a handle
 * that is released on return; step_down sends a plain API request and reads the JSON answer
 * itself. Neither keeps state, so the leader after a step-down is learned by calling stream_peers
 * again.
 */
#include "ventrel/nats/leadership.hpp"

#include "ventrel/nats/native.hpp"
#include "ventrel/support/json.hpp"

namespace ventrel::nats {

Result<StreamPeers> stream_peers(const Client& client, std::string_view stream) {
  const std::string name(stream);
  jsStreamInfo* raw_info = nullptr;
  jsErrCode code = static_cast<jsErrCode>(0);
  const auto status =
      js_GetStreamInfo(&raw_info, client.handles().jetstream.get(), name.c_str(), nullptr, &code);
  const Owned<jsStreamInfo, jsStreamInfo_Destroy> info(raw_info);
  if (status != NATS_OK) return fail(describe(status, code), kind_of(status, code));
  StreamPeers peers;
  // Starts true because the loop can only clear it: a stream without cluster details or replicas
  // counts as current.
  peers.current = true;
  if (const auto* cluster = info->Cluster; cluster != nullptr) {
    if (cluster->Leader != nullptr && *cluster->Leader != '\0') peers.leader = cluster->Leader;
    for (int i = 0; i < cluster->ReplicasLen; ++i) {
      const auto* peer = cluster->Replicas[i];
      // Skipped before the flag is touched, so a replica without a name affects neither the list
      // nor current.
      if (peer == nullptr || peer->Name == nullptr) continue;
      peers.replicas.emplace_back(peer->Name);
      // One replica that lags or is offline clears the flag for good, whatever later ones report.
      peers.current = peers.current && peer->Current && !peer->Offline;
    }
  }
  return peers;
}

Status step_down(const Client& client, std::string_view stream) {
  const std::string subject = "$JS.API.STREAM.LEADER.STEPDOWN." + std::string(stream);
  natsMsg* raw_reply = nullptr;
  const auto status = natsConnection_Request(&raw_reply, client.handles().connection.get(),
                                             subject.c_str(), nullptr, 0, client.handles().wait_ms);
  const Owned<natsMsg, natsMsg_Destroy> reply(raw_reply);
  if (status != NATS_OK) return fail(describe(status), kind_of(status));
  const auto answer = json::parse(
      {natsMsg_GetData(reply.get()), static_cast<std::size_t>(natsMsg_GetDataLength(reply.get()))});
  if (!answer) return fail_with("reading the step-down's answer: ", answer.error());
  // NATS_OK only means that a reply came; a refusal arrives inside it as an error object.
  if (const auto error = answer->find("error"); error != answer->end() && error->is_object()) {
    const auto about = error->find("description");
    return fail(about != error->end() && about->is_string() ? about->get<std::string>()
                                                            : error->dump());
  }
  return {};
}

}  // namespace ventrel::nats
