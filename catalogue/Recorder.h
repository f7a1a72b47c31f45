// What a stream owns while it records. The engine supplies the recorder; the catalogue
// only owns it, so the catalogue needs nothing of the engine.
#pragma once

#include <string>

class TRecorder {
 public:
  TRecorder() = default;
  virtual ~TRecorder() = default;  // stops the recording
  TRecorder(const TRecorder&) = delete;
  TRecorder& operator=(const TRecorder&) = delete;

  virtual void Start() = 0;
  // The recording still runs and its file still grows.
  virtual bool IsAlive() = 0;
  // Whether the recording's process has ended on its own (or never ran): then its file ends
  // where the process wrote its last, not wherever a stop found it.
  virtual bool EndedByItself() = 0;
  virtual void Stop() = 0;
  // The file the recording is written to.
  virtual const std::string& OutputFile() const = 0;
};
