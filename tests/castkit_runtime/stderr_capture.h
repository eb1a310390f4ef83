// Captures what the code under test writes to descriptor 2.
#ifndef TESTS_CASTKIT_RUNTIME_STDERR_CAPTURE_H_
#define TESTS_CASTKIT_RUNTIME_STDERR_CAPTURE_H_

#include <stdio.h>
#include <unistd.h>

#include <string>

namespace castkit::testing {

class StderrCapture {
 public:
  StderrCapture() {
    fflush(stderr);
    file_ = tmpfile();
    saved_ = dup(2);
    dup2(fileno(file_), 2);
  }
  ~StderrCapture() { Stop(); if (file_) fclose(file_); }

  // Restores descriptor 2 and returns everything written meanwhile.
  std::string Stop() {
    if (saved_ >= 0) {
      fflush(stderr);
      dup2(saved_, 2);
      close(saved_);
      saved_ = -1;
      rewind(file_);
      char buffer[4096];
      size_t n;
      while ((n = fread(buffer, 1, sizeof(buffer), file_)) > 0) text_.append(buffer, n);
    }
    return text_;
  }

 private:
  FILE* file_ = nullptr;
  int saved_ = -1;
  std::string text_;
};

}  // namespace castkit::testing

#endif  // TESTS_CASTKIT_RUNTIME_STDERR_CAPTURE_H_
