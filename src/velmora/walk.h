#pragma once

#include <functional>
#include <string>

// Finding files: the folder walk and the mask, shared by the file tabs and
// velmora-transcode so that both find the same files.
namespace velmora {

// Whether a file name matches the mask: one shell-style pattern, "*" matching a
// leading dot too; an empty mask matches every name.
bool mask_matches(const std::string& mask, const char* name);

// A found path: the folder's text and the name, with one separator between them.
std::string join_path(const std::string& folder, const char* name);

// Whether `path` names a regular file, following links.
bool is_regular_file(const std::string& path);

// Hands `found` every file under `folder` whose name matches `mask`, in the
// system's order: with `recursive`, bottom-up (a folder's sub-folders before its
// own files), else the folder's own entries only. `visiting` is called before a
// folder's files are handed out (and, listing one folder, before each of its
// entries), so a caller can keep a window alive; a false answer ends the walk of
// a tree once that folder's files are handed out.
// Links to folders are not followed; FIFOs, sockets and devices are left out,
// since reading one can wait forever; broken links are handed out, so the user
// sees them fail rather than vanish. A folder that cannot be read is skipped.
// Answers false when `visiting` ended the walk.
bool walk_folder(const std::string& folder, const std::string& mask, bool recursive,
                 const std::function<bool(const std::string& folder)>& visiting,
                 const std::function<void(const std::string& path)>& found);

}  // namespace velmora
