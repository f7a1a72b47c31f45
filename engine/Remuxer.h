// Remux workers: a finished .ts recording is converted by Dependencies/ffmpeg (stream copy)
// in a thread of its own and replaces the recording under the target extension.
#pragma once

#include <string>

struct TRemuxJob {
  char* path;    // from ToZeroTerminated; the worker frees it
  char* format;  // from ToZeroTerminated; the worker frees it
};

// Final and temporary names for a recording (the temporary one carries 8 random letters).
std::string RemuxFinalName(const std::string& recording, const std::string& format);
std::string RemuxTempName(const std::string& recording, const std::string& format);

// Whether a file name has the form of a worker's temporary file.
bool IsRemuxTempName(const std::string& name);
// Removes the temporary files that workers of an earlier run left in the directory when the
// program was killed during a conversion: only plain files whose names have that form.
void RemoveRemuxTemporaries(const std::string& videosDir);

// Prepares the ring of 1000 worker handles and its lock.
void InitRemuxer();
// Starts one worker for the recording and returns at once.
void QueueRemux(const std::string& recording, const std::string& format);
// The thread body; owns and frees the job first thing. Never throws.
void RemuxWorker(TRemuxJob* job);
// Waits for every worker still recorded in the ring.
void WaitForRemuxes();
// Workers queued and not yet ended.
int UnfinishedRemuxes();
