# morwend_mwm_starter(TARGET): the stored starter stream and its CRC-32 become a generated
# source of TARGET (the mwm library, or the self-extractor stub that compiles its own list).
function(morwend_mwm_starter target)
  set(_dir ${CMAKE_SOURCE_DIR}/src/mwm)
  set(_starter ${CMAKE_CURRENT_BINARY_DIR}/starter_data.cpp)
  add_custom_command(
    OUTPUT ${_starter}
    COMMAND ${CMAKE_COMMAND} -DIN=${_dir}/dict/starter.lz -DCRC=${_dir}/dict/starter.crc32 -DOUT=${_starter}
            -P ${_dir}/embed_starter.cmake
    DEPENDS ${_dir}/dict/starter.lz ${_dir}/dict/starter.crc32 ${_dir}/embed_starter.cmake
    COMMENT "Embedding the mwm starter dictionary")
  target_sources(${target} PRIVATE ${_starter})
endfunction()
