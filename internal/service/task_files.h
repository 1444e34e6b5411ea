// Which files in a download folder a task's runs wrote. The folder is the
// user's too: a file of the task's name may be theirs, older than the task,
// and must then be neither adopted, overwritten, moved nor removed.
#pragma once

#include <string>
#include <vector>

#include "internal/model/timestamp.h"

namespace quillon::service {

// Whether a task folder, as written, stays inside the download folder.
bool FolderInside(const std::string& folder);

// Whether the file's inode changed (content, name or attributes) at or
// after since: a run's output always did, a file left alone since before
// the run never. The change time cannot be set back by anyone, unlike the
// modification time a server or a copy may carry over. A missing file: no.
bool ChangedSince(const std::string& path, const model::Timestamp& since);
// ChangedSince, and modified at or after since as well.
bool WrittenSince(const std::string& path, const model::Timestamp& since);

// What follows "<file>." of a download's output for its leftovers: aria2's
// control file and the origin record beside it, yt-dlp's partial files.
bool IsLeftoverRest(const std::string& rest);

// What follows "<name>." for a file a download of that name writes: a
// media or subtitle extension ("mp4"), or a leftover of a run ("mp4.aria2",
// "part", "f137.mp4.part", "mp4.part-Frag3", "ytdl"). Other extensions
// ("docx") and longer rests ("en.srt", "mp4.bak") are not a download's.
bool IsDownloadRest(const std::string& rest);
// A leftover only: proof of a partial download of that name.
bool IsPartialRest(const std::string& rest);

// The entries (links included, folders not) of dir named "<name>." and a
// rest accept takes, compared as written (no pattern).
std::vector<std::string> FilesNamed(const std::string& dir, const std::string& name,
                                    bool (*accept)(const std::string& rest));

// The files of dir a download named name left or wrote since: its output
// and leftovers, each written at or after since.
std::vector<std::string> DownloadFilesSince(const std::string& dir, const std::string& name,
                                            const model::Timestamp& since);
// Whether dir holds a partial download of that name from since on (a
// leftover beside it).
bool HasPartialSince(const std::string& dir, const std::string& name, const model::Timestamp& since);
// Whether dir holds a file a download named name would write ("<name>.mp4"
// and the like), whoever wrote it.
bool HasOutputNamed(const std::string& dir, const std::string& name);

}  // namespace quillon::service
