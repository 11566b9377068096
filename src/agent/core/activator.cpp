#include "agent/core/activator.hpp"

#include "json/schema.hpp"
#include "json/writer.hpp"

namespace qor::agent::activator {

Check BindingList::validate() const {
  if (auto c = identifier(tenant, "tenant"); !c) return c;
  if (auto c = identifier(template_name, "template"); !c) return c;
  if (auto c = identifier(version, "version"); !c) return c;
  if (page_size < 1 || page_size > 100 || (page_token && page_token->size() > 16384)) {
    return fail("invalid AgentBinding page size or token");
  }
  return {};
}

std::string BindingList::to_text() const {
  json::TextWriter w;
  w.begin_object().key("tenant").string(tenant).key("template").string(template_name);
  w.key("version").string(version).key("page_size").number(page_size).key("page_token");
  if (page_token) {
    w.string(*page_token);
  } else {
    w.null();
  }
  w.end_object();
  return std::move(w).take();
}

json::Status read_json(json::Reader& r, BindingPage& out) {
  static const json::Struct<BindingPage> reader{
      "BindingPage",
      json::UnknownKeys::Skip,
      {json::required("bindings", &BindingPage::bindings),
       json::member("next_page_token", json::Presence::Defaulted, &BindingPage::next_page_token,
                    json::nullable())}};
  return reader.read(r, out);
}

json::Status read_json(json::Reader& r, Target& out) {
  static const json::Struct<Target> reader{
      "Target",
      json::UnknownKeys::Skip,
      {json::required("binding", &Target::binding), json::required("service", &Target::service)}};
  return reader.read(r, out);
}

json::Result<BindingPage> read_binding_page(std::string_view text) {
  return json::parse<BindingPage>(text);
}
json::Result<Target> read_target(std::string_view text) { return json::parse<Target>(text); }

std::string ActivationRequest::to_text() const {
  json::TextWriter w;
  w.begin_object().key("scope");
  write_json(w, scope);
  w.key("expected_generation");
  if (expected_generation) {
    w.string(*expected_generation);
  } else {
    w.null();
  }
  w.key("bypasscache").boolean(bypasscache).end_object();
  return std::move(w).take();
}

std::string PrepareBindingRequest::to_text() const {
  json::TextWriter w;
  w.begin_object().key("scope");
  write_json(w, scope);
  w.key("launch");
  launch::write_json(w, launch);
  w.key("parameters").begin_object();
  for (const auto& [name, value] : parameters) w.key(name).string(value);
  w.end_object().end_object();
  return std::move(w).take();
}

std::string ScopeRequest::to_text() const {
  json::TextWriter w;
  w.begin_object().key("scope");
  write_json(w, scope);
  w.end_object();
  return std::move(w).take();
}

std::string PublishRequest::to_text() const {
  json::TextWriter w;
  w.begin_object().key("tenant").string(tenant).key("template");
  write_json(w, template_version);
  w.end_object();
  return std::move(w).take();
}

std::string TemplateRequest::to_text() const {
  json::TextWriter w;
  w.begin_object().key("tenant").string(tenant).key("name").string(name);
  w.key("version").string(version).end_object();
  return std::move(w).take();
}

}  // namespace qor::agent::activator
