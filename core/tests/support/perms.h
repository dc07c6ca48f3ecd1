// The permission sets the tests grant, named once.
#pragma once

#include "proto/perm.h"

namespace vxr::test {

// Every switch on.
inline constexpr core::proto::Perm kAll{.input = true,
                                        .clipboard = true,
                                        .files = true,
                                        .files_from_host = true,
                                        .audio = true,
                                        .restart = true,
                                        .diag = true,
                                        .recording = true};
// What a viewer let in by the person at the host gets in these tests: input,
// clipboard and files both ways.
inline constexpr core::proto::Perm kAttended{
    .input = true, .clipboard = true, .files = true, .files_from_host = true};

}  // namespace vxr::test
