# Makes the Debian package with `cpack -G DEB`, checks what it declares and holds, then unpacks it
# into a fresh directory and runs what it installs as a user would, without LD_LIBRARY_PATH: the
# helper (it announces itself), and the captioner on a real recording (when the build has a
# recognizer), and the caption window finds the packaged helper (when the build has the window).
# Arguments: BUILD_DIR, WORK_DIR, RECORDING, HAS_RECOGNIZER, HAS_WINDOW.
file(REMOVE_RECURSE "${WORK_DIR}")
file(MAKE_DIRECTORY "${WORK_DIR}")
execute_process(COMMAND cpack -G DEB --config "${BUILD_DIR}/CPackConfig.cmake" -B "${WORK_DIR}"
                OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE rc)
file(GLOB debs "${WORK_DIR}/*.deb")
list(LENGTH debs count)
if(NOT rc EQUAL 0 OR NOT count EQUAL 1)
  message(FATAL_ERROR "cpack -G DEB: exit ${rc}, packages: ${debs}\n${out}${err}")
endif()
set(deb "${debs}")

execute_process(COMMAND dpkg-deb --field "${deb}" Package Depends
                OUTPUT_VARIABLE fields COMMAND_ERROR_IS_FATAL ANY)
message(STATUS "${deb}:\n${fields}")
# What the programs link against or load comes with the package's dependencies, and so does the
# model.
set(needed "libavformat" "libavcodec" "libswresample" "libpulse0" "libc6")
if(HAS_RECOGNIZER)
  list(APPEND needed "libpocketsphinx3" "pocketsphinx-en-us")
endif()
foreach(dependency ${needed})
  if(NOT fields MATCHES "${dependency}")
    message(FATAL_ERROR "the package does not depend on ${dependency}:\n${fields}")
  endif()
endforeach()

# Each package is named once (the ones found by dpkg-shlibdeps used to be named again, without
# a version).
string(REGEX MATCH "Depends: [^\n]*" depends "${fields}")
string(REGEX REPLACE "^Depends: " "" depends "${depends}")
string(REPLACE ", " ";" entries "${depends}")
set(names "")
foreach(entry ${entries})
  string(REGEX REPLACE " .*" "" name "${entry}")
  list(FIND names "${name}" seen)
  if(NOT seen EQUAL -1)
    message(FATAL_ERROR "the package names ${name} twice:\n${fields}")
  endif()
  list(APPEND names ${name})
endforeach()

execute_process(COMMAND dpkg-deb --contents "${deb}" OUTPUT_VARIABLE contents
                COMMAND_ERROR_IS_FATAL ANY)
foreach(file usr/bin/quorvel-caption usr/libexec/quorvel/quorvel-caption-helper
             usr/lib/libquorvel-caption-engine.so usr/lib/pkgconfig/quorvel-caption-engine.pc
             usr/lib/cmake/QuorvelCaptionEngine/QuorvelCaptionEngineConfig.cmake
             usr/include/quorvel/caption_engine/api/caption_engine.h
             usr/share/man/man1/quorvel-caption.1.gz usr/share/doc/quorvel-captions/copyright
             usr/share/doc/quorvel-captions/README.md)
  if(NOT contents MATCHES " \\./${file}")
    message(FATAL_ERROR "the package lacks /${file}:\n${contents}")
  endif()
endforeach()

# The model check program the engine runs before it trusts a neural model, beside the helper.
if(HAS_RECOGNIZER AND NOT contents MATCHES " \\./usr/libexec/quorvel/quorvel-model-check")
  message(FATAL_ERROR "the package lacks /usr/libexec/quorvel/quorvel-model-check:\n${contents}")
endif()

set(root "${WORK_DIR}/root")
execute_process(COMMAND dpkg-deb --extract "${deb}" "${root}" COMMAND_ERROR_IS_FATAL ANY)
# The manual page is the captioner's --help, options and exit codes included.
execute_process(COMMAND gzip -dc "${root}/usr/share/man/man1/quorvel-caption.1.gz"
                OUTPUT_VARIABLE manual COMMAND_ERROR_IS_FATAL ANY)
if(NOT manual MATCHES "\\.TH QUORVEL-CAPTION \"1\"" OR NOT manual MATCHES "call" OR
   NOT manual MATCHES "unknown input device")
  message(FATAL_ERROR "the manual page is not the captioner's --help:\n${manual}")
endif()
set(bare "${CMAKE_COMMAND}" -E env --unset=LD_LIBRARY_PATH)
execute_process(COMMAND ${bare} "${root}/usr/libexec/quorvel/quorvel-caption-helper"
                INPUT_FILE /dev/null OUTPUT_VARIABLE hello RESULT_VARIABLE rc TIMEOUT 60)
if(NOT rc EQUAL 0 OR NOT hello MATCHES "\"ev\":\"hello\"")
  message(FATAL_ERROR "packaged helper: exit ${rc}, output: ${hello}")
endif()
# The programs in bin/ start and tell their version.
set(programs quorvel-caption)
if(HAS_WINDOW)
  list(APPEND programs quorvel-captions)
endif()
foreach(program ${programs})
  execute_process(COMMAND ${bare} "${root}/usr/bin/${program}" --version
                  OUTPUT_VARIABLE version RESULT_VARIABLE rc ERROR_VARIABLE err)
  if(NOT rc EQUAL 0 OR NOT version MATCHES "^${program} ")
    message(FATAL_ERROR "packaged ${program} --version: exit ${rc}: ${version}${err}")
  endif()
endforeach()
if(HAS_RECOGNIZER AND EXISTS "${RECORDING}")
  execute_process(COMMAND ${bare} "${root}/usr/bin/quorvel-caption" --unpaced --json "${RECORDING}"
                  OUTPUT_VARIABLE lines ERROR_VARIABLE err RESULT_VARIABLE rc TIMEOUT 120)
  if(NOT rc EQUAL 0 OR NOT lines MATCHES "^{\"text\":\"[A-Za-z]")
    message(FATAL_ERROR "packaged quorvel-caption on ${RECORDING}: exit ${rc}\n${lines}${err}")
  endif()
endif()
# The packaged model check proves a fabricated model, where the build made them and the
# recognizer's library is there.
set(model "${BUILD_DIR}/sherpa-test-models/ctc")
if(HAS_RECOGNIZER AND EXISTS "${model}/model.onnx")
  execute_process(COMMAND ${bare} "${root}/usr/libexec/quorvel/quorvel-model-check" "${model}"
                  OUTPUT_VARIABLE proof ERROR_VARIABLE err RESULT_VARIABLE rc TIMEOUT 60)
  if(NOT rc EQUAL 0 AND NOT err MATCHES "libsherpa-onnx-c-api.so")
    message(FATAL_ERROR "packaged quorvel-model-check on ${model}: exit ${rc}\n${proof}${err}")
  endif()
endif()
# The caption window: the program, its menu entry and icon, and its dependency on gtkmm.
if(HAS_WINDOW)
  foreach(file usr/bin/quorvel-captions usr/share/applications/org.quorvel.Captions.desktop
               usr/share/icons/hicolor/scalable/apps/org.quorvel.Captions.svg)
    if(NOT contents MATCHES " \\./${file}")
      message(FATAL_ERROR "the package lacks /${file}:\n${contents}")
    endif()
  endforeach()
  if(NOT fields MATCHES "libgtkmm-4.0")
    message(FATAL_ERROR "the package does not depend on gtkmm:\n${fields}")
  endif()
  file(READ "${root}/usr/share/applications/org.quorvel.Captions.desktop" entry)
  if(NOT entry MATCHES "\nName=Quorvel Captions\n" OR NOT entry MATCHES "\nExec=quorvel-captions\n")
    message(FATAL_ERROR "the menu entry does not open Quorvel Captions:\n${entry}")
  endif()
endif()
file(REMOVE_RECURSE "${WORK_DIR}")
