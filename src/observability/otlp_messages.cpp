// Field tables of the OTLP trace export messages (numbers from the public
// OTLP protocol description).

#include "observability/otlp_messages.hpp"

#include "protocol/wire.hpp"

namespace qor::observability::otlp {
namespace {

namespace w = qor::protocol::wire;
using w::field;
using w::oneof_field;
using w::Type;

constexpr w::FieldDesc kAnyValueFields[] = {
    oneof_field<&AnyValue::value, 1>(1, "value", "string_value"),
};
constexpr w::MessageDesc kAnyValue{"AnyValue", kAnyValueFields};

constexpr w::FieldDesc kKeyValueFields[] = {
    field<&KeyValue::key>(1, "key"),
    field<&KeyValue::value>(2, "value"),
};
constexpr w::MessageDesc kKeyValue{"KeyValue", kKeyValueFields};

constexpr w::FieldDesc kScopeFields[] = {
    field<&InstrumentationScope::name>(1, "name"),
    field<&InstrumentationScope::version>(2, "version"),
};
constexpr w::MessageDesc kScope{"InstrumentationScope", kScopeFields};

constexpr w::FieldDesc kResourceFields[] = {
    field<&Resource::attributes>(1, "attributes"),
    field<&Resource::dropped_attributes_count>(2, "dropped_attributes_count"),
};
constexpr w::MessageDesc kResource{"Resource", kResourceFields};

constexpr w::FieldDesc kStatusFields[] = {
    field<&Status::message>(2, "message"),
    field<&Status::code>(3, "code"),
};
constexpr w::MessageDesc kStatus{"Status", kStatusFields};

constexpr w::FieldDesc kSpanFields[] = {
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
constexpr w::MessageDesc kSpan{"Span", kSpanFields};

constexpr w::FieldDesc kScopeSpansFields[] = {
    field<&ScopeSpans::scope>(1, "scope"),
    field<&ScopeSpans::spans>(2, "spans"),
    field<&ScopeSpans::schema_url>(3, "schema_url"),
};
constexpr w::MessageDesc kScopeSpans{"ScopeSpans", kScopeSpansFields};

constexpr w::FieldDesc kResourceSpansFields[] = {
    field<&ResourceSpans::resource>(1, "resource"),
    field<&ResourceSpans::scope_spans>(2, "scope_spans"),
    field<&ResourceSpans::schema_url>(3, "schema_url"),
};
constexpr w::MessageDesc kResourceSpans{"ResourceSpans", kResourceSpansFields};

constexpr w::FieldDesc kRequestFields[] = {
    field<&ExportTraceServiceRequest::resource_spans>(1, "resource_spans"),
};
constexpr w::MessageDesc kRequest{"ExportTraceServiceRequest", kRequestFields};

}  // namespace

QOR_PROTO_MESSAGE(AnyValue) { return kAnyValue; }
QOR_PROTO_MESSAGE(KeyValue) { return kKeyValue; }
QOR_PROTO_MESSAGE(InstrumentationScope) { return kScope; }
QOR_PROTO_MESSAGE(Resource) { return kResource; }
QOR_PROTO_MESSAGE(Status) { return kStatus; }
QOR_PROTO_MESSAGE(Span) { return kSpan; }
QOR_PROTO_MESSAGE(ScopeSpans) { return kScopeSpans; }
QOR_PROTO_MESSAGE(ResourceSpans) { return kResourceSpans; }
QOR_PROTO_MESSAGE(ExportTraceServiceRequest) { return kRequest; }

}  // namespace qor::observability::otlp
