# SPDX-License-Identifier: GPL-2.0-or-later
# Fuzz targets of the services, the helper and the tool's own parsers.
quorvin_fuzz_target(fuzz_broker_core SOURCES fuzz_broker_core.cpp LIBS quorvin_broker_test_client)
quorvin_fuzz_target(fuzz_repeater_block SOURCES fuzz_repeater_block.cpp LIBS quorvin_repeater_core)
quorvin_fuzz_target(fuzz_repeater_core SOURCES fuzz_repeater_core.cpp LIBS quorvin_repeater_core)
quorvin_fuzz_target(fuzz_tunnel_records SOURCES fuzz_tunnel_records.cpp LIBS quorvin_tunnel)
quorvin_fuzz_target(fuzz_helper_arguments SOURCES fuzz_helper_arguments.cpp LIBS quorvin_tunnel quorvin_tool_support)
quorvin_fuzz_target(fuzz_word_rule SOURCES fuzz_word_rule.cpp LIBS quorvin_tool_session)
quorvin_fuzz_target(fuzz_brand_ini SOURCES fuzz_brand_ini.cpp LIBS quorvin_tool_widgets)
if(TARGET quorvin_portal_core)
  quorvin_fuzz_target(fuzz_stream_buffer SOURCES fuzz_stream_buffer.cpp LIBS quorvin_portal_core)
endif()
