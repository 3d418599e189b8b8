# The conversation store: contact directory, conversation files and their JSON codec.
find_package(simdjson REQUIRED)
add_library(chat_tui_messages messages.cpp conversation_json.cpp written_form.cpp)
chat_headers(chat_tui_messages HEADERS messages.h)
target_link_libraries(chat_tui_messages
  PUBLIC chat_errors
  PRIVATE simdjson::simdjson chat_utf8 chat_unicode chat_base64 chat_logging chat_sys)

chat_test(conversation_json_test SOURCES conversation_json_test.cpp written_form_test.cpp LIBS chat_tui_messages)
chat_test(messages_test SOURCES messages_test.cpp LIBS chat_tui_messages)
if(CHAT_TESTS)
  target_compile_definitions(messages_test PRIVATE
    CHAT_MESSAGES_TESTDATA="${CMAKE_CURRENT_SOURCE_DIR}/testdata/messages")
endif()
