/*
 * Reads the network policy of a sandbox from JSON, with one fixed table of fields or names per
 * type. The struct readers refuse unknown keys, so a misspelled field is an error and does not
 * pass unnoticed. The tables state which fields must be present, not how their values relate.
 */
#include "agent/core/network.hpp"

#include "json/schema.hpp"

namespace qor::agent::network {
namespace {
// Serves both to_string and read_json, so a protocol has the same name in both directions. The
// table is built on the first call.
const json::Enum<EgressProtocol>& protocol_reader() {
  static const json::Enum<EgressProtocol> reader{
      "EgressProtocol",
      {{"tcp", EgressProtocol::Tcp}, {"udp", EgressProtocol::Udp}, {"icmp", EgressProtocol::Icmp}},
      "variant identifier"};
  return reader;
}
}  // namespace

std::string_view to_string(EgressProtocol protocol) { return protocol_reader().name_of(protocol); }

json::Status read_json(json::Reader& r, EgressProtocol& out) {
  return protocol_reader().read(r, out);
}

json::Status read_json(json::Reader& r, PortRange& out) {
  // Both ends are required, so a single port is written as {"first":443,"last":443}. The order of
  // the two is not compared here.
  static const json::Struct<PortRange> reader{
      "PortRange",
      json::UnknownKeys::Refuse,
      {json::required("first", &PortRange::first), json::required("last", &PortRange::last)}};
  return reader.read(r, out);
}

json::Status read_json(json::Reader& r, EgressAllow& out) {
  // Only "ports" may be left out.
  static const json::Struct<EgressAllow> reader{"EgressAllow",
                                                json::UnknownKeys::Refuse,
                                                {json::required("cidr", &EgressAllow::cidr),
                                                 json::required("protocol", &EgressAllow::protocol),
                                                 json::optional("ports", &EgressAllow::ports)}};
  return reader.read(r, out);
}

json::Status read_json(json::Reader& r, SandboxNetworkPolicy& out) {
  using P = SandboxNetworkPolicy;
  // All four fields are required: leaving one out is an error, not a silent default.
  static const json::Struct<P> reader{"SandboxNetworkPolicy",
                                      json::UnknownKeys::Refuse,
                                      {json::required("sandbox_cidrs", &P::sandbox_cidrs),
                                       json::required("internal_cidrs", &P::internal_cidrs),
                                       json::required("public_egress", &P::public_egress),
                                       json::required("egress_allow", &P::egress_allow)}};
  return reader.read(r, out);
}

json::Result<SandboxNetworkPolicy> read_sandbox_network(std::string_view text) {
  return json::parse<SandboxNetworkPolicy>(text);
}

}  // namespace qor::agent::network
