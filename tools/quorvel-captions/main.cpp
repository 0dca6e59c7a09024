// quorvel-captions: live captions in a desktop window, from the caption helper it runs.
#include <cstdio>
#include <cstring>

#include "caption_application.h"

int main(int argc, char** argv) {
  // gtkmm opens the display as soon as the application exists: the version is told without one.
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--version") == 0) {
      std::printf("quorvel-captions %s\n", QUORVEL_VERSION);
      return 0;
    }
  }
  return quorvel::captions::CaptionApplication::create()->run(argc, argv);
}
