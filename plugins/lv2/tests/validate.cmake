# Runs sord_validate over the LV2 schema bundles and velotone.lv2; any error fails.
set(schema_bundles atom buf-size core data-access dynmanifest event instance-access log midi morph options
  parameters patch port-groups port-props presets resize-port schemas state time ui units uri-map
  urid worker)
set(files)
foreach(bundle IN LISTS schema_bundles)
  file(GLOB ttl ${SCHEMA_DIR}/${bundle}.lv2/*.ttl)
  list(APPEND files ${ttl})
endforeach()
file(GLOB ours ${BUNDLE}/*.ttl)
list(LENGTH ours count)
if(count LESS 2)
  message(FATAL_ERROR "no metadata in ${BUNDLE}")
endif()
execute_process(COMMAND ${SORD_VALIDATE} ${files} ${ours} RESULT_VARIABLE rc OUTPUT_VARIABLE out
  ERROR_VARIABLE out)
message("${out}")
if(NOT rc EQUAL 0 OR out MATCHES "(^|\n)error:" OR NOT out MATCHES "Found 0 errors")
  message(FATAL_ERROR "sord_validate reports errors")
endif()
