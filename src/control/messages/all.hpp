#pragma once
// Messages of the control protocol package qor.control.v1, all of them (tests,
// tables and checks that walk the whole package). Code that uses one service
// includes that service's header instead.
//
// Every message is a plain value: default construction gives the default message,
// copies are deep, and == (defined once, in tables.cpp) compares field by field (an absent
// optional or nested message differs from a present empty one; maps compare as sets of pairs; lists
// in order; a oneof by member and value). Encode and decode with
// proto/codec.hpp; the field tables live in tables.cpp.
//
// Enumerations are open: a decoded field keeps whatever number arrived, so a value
// may name no enumerator. Compare against the enumerators; convert with care.
//
// Secrets travel inside these messages (S3Source::access_key_secret, the API key
// of VerifyApiKeyRequest and CreateTenantKeyResponse): never log a message whole.

#include "control/messages/auth.hpp"
#include "control/messages/caller.hpp"
#include "control/messages/coordinator.hpp"
#include "control/messages/credential.hpp"
#include "control/messages/enums.hpp"
#include "control/messages/environment.hpp"
#include "control/messages/environment_directory.hpp"
#include "control/messages/node.hpp"
#include "control/messages/route.hpp"
#include "control/messages/snapshot.hpp"
#include "control/messages/spec.hpp"
