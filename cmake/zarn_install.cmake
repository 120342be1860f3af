# The box's install tree (cmake --install): the four programs, the air scene library, the
# interface headers that converter plug-ins are built against, and the host's reader of the
# Redis device store. The rules are made once the whole tree is read, so every folder's targets
# are known by then; the target deliverables builds just what they install.
include(GNUInstallDirs)
add_custom_target(deliverables)

function(zarn_install_rules)
  foreach(program corvel kestrin pontel ventrel)
    if(TARGET ${program})
      install(TARGETS ${program} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
      add_dependencies(deliverables ${program})
    endif()
  endforeach()
  if(TARGET libventrel)
    install(TARGETS libventrel LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
    add_dependencies(deliverables libventrel)
  endif()
  install(FILES ${ZARN_SOURCE_ROOT}/runtime/zarn_plugin_abi.h
                ${ZARN_SOURCE_ROOT}/kestrin/src/can/can_zarn_plugin_abi.h
          DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/zarn)
  install(FILES ${ZARN_SOURCE_ROOT}/corvel/lua/host.lua DESTINATION ${CMAKE_INSTALL_DATADIR}/zarn)
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL zarn_install_rules)
