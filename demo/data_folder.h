#pragma once
// The demo's data folder holds password hashes and its authority's key: it is
// used only when no other user can change what lies in it, and its secret
// files are created afresh, never through a name someone else placed there.

#include <filesystem>
#include <memory>
#include <string>

#include "common/result.h"
#include "serving/cert_authority.h"

namespace velmora::demo {

// Makes the folder (owner-only) when it is not there; refuses one that is not
// a folder, belongs to another user, or that group or others may write to.
Result<Done> open_data_folder(const std::filesystem::path& dir);

// Creates `file` with `mode`, holding `text`; fails when anything, a symbolic
// link included, already has that name.
Result<Done> write_new_file(const std::filesystem::path& file, const std::string& text, unsigned mode);

// The authority kept in `dir` as "ca.pem" and "ca-key.pem", made when they are
// not both there; refuses either when it is a link or not the user's own file.
Result<std::shared_ptr<serving::CertAuthority>> load_or_make_authority(const std::filesystem::path& dir,
                                                                       const std::string& name);

}  // namespace velmora::demo
