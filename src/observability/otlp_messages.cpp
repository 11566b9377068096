// Field tables of the OTLP trace export messages (numbers from the public
// OTLP protocol description). Tables are function-local statics, built on
// first use.

#include "observability/otlp_messages.hpp"

#include "proto/wire.hpp"

namespace qor::observability::otlp {

namespace w = qor::proto::wire;
using w::field;
using w::oneof_field;
using w::Type;

// Only the string alternative is described, so attribute values travel as text, which is how
// key_value in otlp.cpp fills them.
QOR_PROTO_MESSAGE(AnyValue) {
  static const w::FieldDesc fields[] = {
      oneof_field<&AnyValue::value, 1>(1, "value", "string_value"),
  };
  static const w::MessageDesc desc{"AnyValue", fields};
  return desc;
}

// The value is a nested AnyValue message rather than a bare string, hence the emplace before it is
// assigned.
QOR_PROTO_MESSAGE(KeyValue) {
  static const w::FieldDesc fields[] = {
      field<&KeyValue::key>(1, "key"),
      field<&KeyValue::value>(2, "value"),
  };
  static const w::MessageDesc desc{"KeyValue", fields};
  return desc;
}

QOR_PROTO_MESSAGE(InstrumentationScope) {
  // Protobuf's binary form carries the field numbers, so a collector matches on these; changing
  // one breaks the export even though both ends still name the field alike.
  static const w::FieldDesc fields[] = {
      field<&InstrumentationScope::name>(1, "name"),
      field<&InstrumentationScope::version>(2, "version"),
  };
  static const w::MessageDesc desc{"InstrumentationScope", fields};
  return desc;
}

QOR_PROTO_MESSAGE(Resource) {
  static const w::FieldDesc fields[] = {
      field<&Resource::attributes>(1, "attributes"),
      field<&Resource::dropped_attributes_count>(2, "dropped_attributes_count"),
  };
  static const w::MessageDesc desc{"Resource", fields};
  return desc;
}

// Numbering starts at 2 because the protocol reserves field 1 of this message; it must not be
// reused.
QOR_PROTO_MESSAGE(Status) {
  static const w::FieldDesc fields[] = {
      field<&Status::message>(2, "message"),
      field<&Status::code>(3, "code"),
  };
  static const w::MessageDesc desc{"Status", fields};
  return desc;
}

QOR_PROTO_MESSAGE(Span) {
  // The explicit types are part of the wire format. Ids are binary, though held in strings, so
  // they go out as bytes. Times and flags are fixed-width in OTLP: start_time_unix_nano has the
  // tag byte 0x39 (7 << 3 | 1), while a varint would have 0x38 and not be read as this field.
  // Numbers 11 to 14, the protocol's events and links with their dropped counts, have no entry
  // here.
  static const w::FieldDesc fields[] = {
      field<&Span::trace_id>(1, "trace_id", Type::Bytes),
      field<&Span::span_id>(2, "span_id", Type::Bytes),
      field<&Span::trace_state>(3, "trace_state"),
      field<&Span::parent_span_id>(4, "parent_span_id", Type::Bytes),
      field<&Span::name>(5, "name"),
      field<&Span::kind>(6, "kind"),
      field<&Span::start_time_unix_nano>(7, "start_time_unix_nano", Type::Fixed64),
      field<&Span::end_time_unix_nano>(8, "end_time_unix_nano", Type::Fixed64),
      field<&Span::attributes>(9, "attributes"),
      field<&Span::dropped_attributes_count>(10, "dropped_attributes_count"),
      field<&Span::status>(15, "status"),
      field<&Span::flags>(16, "flags", Type::Fixed32),
  };
  static const w::MessageDesc desc{"Span", fields};
  return desc;
}

// One group of spans from the same instrumentation scope; encode_export_request puts the whole
// batch into a single one and leaves schema_url unset.
QOR_PROTO_MESSAGE(ScopeSpans) {
  static const w::FieldDesc fields[] = {
      field<&ScopeSpans::scope>(1, "scope"),
      field<&ScopeSpans::spans>(2, "spans"),
      field<&ScopeSpans::schema_url>(3, "schema_url"),
  };
  static const w::MessageDesc desc{"ScopeSpans", fields};
  return desc;
}

// Ties the groups of spans to the resource that produced them, so service.name is sent once per
// request and not with each span.
QOR_PROTO_MESSAGE(ResourceSpans) {
  static const w::FieldDesc fields[] = {
      field<&ResourceSpans::resource>(1, "resource"),
      field<&ResourceSpans::scope_spans>(2, "scope_spans"),
      field<&ResourceSpans::schema_url>(3, "schema_url"),
  };
  static const w::MessageDesc desc{"ResourceSpans", fields};
  return desc;
}

// The root of the message tree, and the type that encode_export_request hands to proto::encode.
QOR_PROTO_MESSAGE(ExportTraceServiceRequest) {
  static const w::FieldDesc fields[] = {
      field<&ExportTraceServiceRequest::resource_spans>(1, "resource_spans"),
  };
  static const w::MessageDesc desc{"ExportTraceServiceRequest", fields};
  return desc;
}

}  // namespace qor::observability::otlp
