# The module images carried inside the program as "HEX" resources, and their
# manifest (docs/images.md).
#
# Three kinds of build:
#   default                        the generated stand-ins (resources/gen_images.cpp),
#                                  for the simulator; an update refuses them unless
#                                  the settings say [images] stand_ins = true
#   -DDUPLINK_IMAGE_DIR=DIR        real images (boot1.bin, boot2.bin, file_size.bin,
#                                  firmware.bin, and manifest.toml with its
#                                  manifest.toml.sig when DIR has them)
#   -DDUPLINK_BUILT_IN_IMAGES=OFF  no images inside the program: they come from
#                                  [images] dir, --images, or the folder
#                                  DUPLINK_DEFAULT_IMAGE_DIR (a distribution's
#                                  firmware folder)
# Every image must have the exact length the update protocol sends.
#
# DUPLINK_IMAGE_OUTPUT_DIR is the set the simulator checks against and that is
# installed beside it: the built-in set, or the stand-ins in a build that
# carries none. The stand-ins' manifest is compiled in whatever the build, so
# that a stand-in set is known wherever it is read from.

set(DUPLINK_IMAGE_DIR "" CACHE PATH "Directory with boot1.bin, boot2.bin, file_size.bin and firmware.bin")
option(DUPLINK_BUILT_IN_IMAGES "Carry the module images inside the program" ON)
set(DUPLINK_DEFAULT_IMAGE_DIR "" CACHE PATH
    "Where the images are looked for when neither [images] dir nor --images names a folder (builds without built-in images)")
set(DUPLINK_IMAGE_VERSION "" CACHE STRING "The version of the real images, when DUPLINK_IMAGE_DIR has no manifest.toml")
set(DUPLINK_IMAGE_OUTPUT_DIR "${CMAKE_BINARY_DIR}/resources/images")
set(_stand_in_dir "${CMAKE_BINARY_DIR}/resources/stand-ins")
set(_embed_dir "${CMAKE_BINARY_DIR}/resources/embedded")
file(MAKE_DIRECTORY "${DUPLINK_IMAGE_OUTPUT_DIR}" "${_stand_in_dir}" "${_embed_dir}")
if(DUPLINK_IMAGE_DIR AND NOT DUPLINK_BUILT_IN_IMAGES)
  message(FATAL_ERROR "DUPLINK_IMAGE_DIR names images to build in, DUPLINK_BUILT_IN_IMAGES=OFF asks for none")
endif()

set(_duplink_images boot1 boot2 file_size firmware)
set(_duplink_length_boot1 184)
set(_duplink_length_boot2 7414)
set(_duplink_length_file_size 3)
set(_duplink_length_firmware 2528240)

# manifest.toml for the images of `dir`, with `version`.
function(_duplink_write_manifest dir version comment)
  set(_m "# ${comment}\nversion = \"${version}\"\n")
  foreach(img IN LISTS _duplink_images)
    set(_file "${dir}/${img}.bin")
    file(SIZE "${_file}" _size)
    if(NOT _size EQUAL _duplink_length_${img})
      message(FATAL_ERROR "image ${img}.bin has ${_size} bytes; the update protocol sends exactly "
                          "${_duplink_length_${img}} bytes of it (${_file})")
    endif()
    file(SHA256 "${_file}" _sha)
    string(APPEND _m "\n[[image]]\nfile = \"${img}.bin\"\nlength = ${_size}\nsha256 = \"${_sha}\"\n")
  endforeach()
  # Written only when it changes, so that a new configure rebuilds nothing.
  file(CONFIGURE OUTPUT "${dir}/manifest.toml" CONTENT "${_m}" @ONLY)
endfunction()

# The stand-ins, in every build.
set(_gen "${CMAKE_BINARY_DIR}/resources/gen_images")
set(_gen_src "${CMAKE_SOURCE_DIR}/resources/gen_images.cpp")
if(NOT EXISTS "${_gen}" OR "${_gen_src}" IS_NEWER_THAN "${_gen}")
  execute_process(COMMAND "${CMAKE_CXX_COMPILER}" -std=c++20 -O2 -o "${_gen}" "${_gen_src}"
                  RESULT_VARIABLE _rc ERROR_VARIABLE _err)
  if(NOT _rc EQUAL 0)
    message(FATAL_ERROR "cannot build the image generator: ${_err}")
  endif()
endif()
execute_process(COMMAND "${_gen}" "${_stand_in_dir}" RESULT_VARIABLE _rc ERROR_VARIABLE _err)
if(NOT _rc EQUAL 0)
  message(FATAL_ERROR "cannot generate the stand-in images: ${_err}")
endif()
_duplink_write_manifest("${_stand_in_dir}" "stand-in 1"
                        "The generated stand-in images (resources/gen_images.cpp): for a simulator, never for a module.")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${_gen_src}")

file(REMOVE "${DUPLINK_IMAGE_OUTPUT_DIR}/manifest.txt")  # the manifest of earlier builds
if(DUPLINK_IMAGE_DIR)
  set(_source "real images from ${DUPLINK_IMAGE_DIR}")
  foreach(img IN LISTS _duplink_images)
    if(NOT EXISTS "${DUPLINK_IMAGE_DIR}/${img}.bin")
      message(FATAL_ERROR "DUPLINK_IMAGE_DIR: ${DUPLINK_IMAGE_DIR}/${img}.bin does not exist")
    endif()
    configure_file("${DUPLINK_IMAGE_DIR}/${img}.bin" "${DUPLINK_IMAGE_OUTPUT_DIR}/${img}.bin" COPYONLY)
  endforeach()
  if(EXISTS "${DUPLINK_IMAGE_DIR}/manifest.toml")
    # The vendor's manifest as it is: its signature is over these bytes. The
    # program checks the images against it at every start.
    configure_file("${DUPLINK_IMAGE_DIR}/manifest.toml" "${DUPLINK_IMAGE_OUTPUT_DIR}/manifest.toml" COPYONLY)
    if(EXISTS "${DUPLINK_IMAGE_DIR}/manifest.toml.sig")
      configure_file("${DUPLINK_IMAGE_DIR}/manifest.toml.sig" "${DUPLINK_IMAGE_OUTPUT_DIR}/manifest.toml.sig" COPYONLY)
    else()
      file(REMOVE "${DUPLINK_IMAGE_OUTPUT_DIR}/manifest.toml.sig")
    endif()
  elseif(DUPLINK_IMAGE_VERSION)
    file(REMOVE "${DUPLINK_IMAGE_OUTPUT_DIR}/manifest.toml.sig")
    _duplink_write_manifest("${DUPLINK_IMAGE_OUTPUT_DIR}" "${DUPLINK_IMAGE_VERSION}" "Duplink module images: ${_source}")
  else()
    file(REMOVE "${DUPLINK_IMAGE_OUTPUT_DIR}/manifest.toml" "${DUPLINK_IMAGE_OUTPUT_DIR}/manifest.toml.sig")
  endif()
else()
  if(DUPLINK_BUILT_IN_IMAGES)
    set(_source "generated stand-in images (resources/gen_images.cpp)")
  else()
    set(_source "none built in; the simulator's are the generated stand-ins")
  endif()
  file(REMOVE "${DUPLINK_IMAGE_OUTPUT_DIR}/manifest.toml.sig")
  foreach(f boot1.bin boot2.bin file_size.bin firmware.bin manifest.toml)
    configure_file("${_stand_in_dir}/${f}" "${DUPLINK_IMAGE_OUTPUT_DIR}/${f}" COPYONLY)
  endforeach()
endif()

# What images.S compiles in: the set, or empty files for a build without one.
foreach(f boot1.bin boot2.bin file_size.bin firmware.bin manifest.toml manifest.toml.sig)
  if(DUPLINK_BUILT_IN_IMAGES AND EXISTS "${DUPLINK_IMAGE_OUTPUT_DIR}/${f}")
    configure_file("${DUPLINK_IMAGE_OUTPUT_DIR}/${f}" "${_embed_dir}/${f}" COPYONLY)
  else()
    file(CONFIGURE OUTPUT "${_embed_dir}/${f}" CONTENT "" @ONLY)
  endif()
endforeach()
configure_file("${_stand_in_dir}/manifest.toml" "${_embed_dir}/stand-ins.toml" COPYONLY)
set(DUPLINK_IMAGE_EMBED_DIR "${_embed_dir}")
message(STATUS "Duplink images: ${_source}")
