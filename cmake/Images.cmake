# The module images carried inside the program as "HEX" resources.
#
# By default the stand-in images are generated at configure time (gen_images.cpp);
# -DDUPLINK_IMAGE_DIR=DIR takes real ones (boot1.bin, boot2.bin, file_size.bin,
# firmware.bin) instead. Either way every image must have the exact length the
# update protocol sends, and the manifest records each one's length and SHA-256.

set(DUPLINK_IMAGE_DIR "" CACHE PATH "Directory with boot1.bin, boot2.bin, file_size.bin and firmware.bin")
set(DUPLINK_IMAGE_OUTPUT_DIR "${CMAKE_BINARY_DIR}/resources/images")
file(MAKE_DIRECTORY "${DUPLINK_IMAGE_OUTPUT_DIR}")

set(_duplink_images boot1 boot2 file_size firmware)
set(_duplink_length_boot1 184)
set(_duplink_length_boot2 7414)
set(_duplink_length_file_size 3)
set(_duplink_length_firmware 2528240)

if(DUPLINK_IMAGE_DIR)
  set(_source "real images from ${DUPLINK_IMAGE_DIR}")
  foreach(img IN LISTS _duplink_images)
    if(NOT EXISTS "${DUPLINK_IMAGE_DIR}/${img}.bin")
      message(FATAL_ERROR "DUPLINK_IMAGE_DIR: ${DUPLINK_IMAGE_DIR}/${img}.bin does not exist")
    endif()
    configure_file("${DUPLINK_IMAGE_DIR}/${img}.bin" "${DUPLINK_IMAGE_OUTPUT_DIR}/${img}.bin" COPYONLY)
  endforeach()
else()
  set(_source "generated stand-in images (resources/gen_images.cpp)")
  set(_gen "${CMAKE_BINARY_DIR}/resources/gen_images")
  set(_gen_src "${CMAKE_SOURCE_DIR}/resources/gen_images.cpp")
  if(NOT EXISTS "${_gen}" OR "${_gen_src}" IS_NEWER_THAN "${_gen}")
    execute_process(COMMAND "${CMAKE_CXX_COMPILER}" -std=c++20 -O2 -o "${_gen}" "${_gen_src}"
                    RESULT_VARIABLE _rc ERROR_VARIABLE _err)
    if(NOT _rc EQUAL 0)
      message(FATAL_ERROR "cannot build the image generator: ${_err}")
    endif()
  endif()
  execute_process(COMMAND "${_gen}" "${DUPLINK_IMAGE_OUTPUT_DIR}" RESULT_VARIABLE _rc ERROR_VARIABLE _err)
  if(NOT _rc EQUAL 0)
    message(FATAL_ERROR "cannot generate the stand-in images: ${_err}")
  endif()
endif()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/resources/gen_images.cpp")

set(_manifest "# Duplink module images: ${_source}\n# name length sha256\n")
foreach(img IN LISTS _duplink_images)
  set(_file "${DUPLINK_IMAGE_OUTPUT_DIR}/${img}.bin")
  file(SIZE "${_file}" _size)
  if(NOT _size EQUAL _duplink_length_${img})
    message(FATAL_ERROR "image ${img}.bin has ${_size} bytes; the update protocol sends exactly "
                        "${_duplink_length_${img}} bytes of it (${_file})")
  endif()
  file(SHA256 "${_file}" _sha)
  string(APPEND _manifest "${img}.bin ${_size} ${_sha}\n")
  set(DUPLINK_IMAGE_SHA256_${img} "${_sha}")
endforeach()
file(WRITE "${DUPLINK_IMAGE_OUTPUT_DIR}/manifest.txt" "${_manifest}")
set(DUPLINK_IMAGE_MANIFEST "${DUPLINK_IMAGE_OUTPUT_DIR}/manifest.txt")
message(STATUS "Duplink images: ${_source}")
