if(LUMETRA_SANITIZE STREQUAL "address")
  # -fno-sanitize=vptr: JavaScriptCore carries its own copies of libstdc++'s inline
  # functions and exports them; the program's instrumented copies win at load time, so the
  # vptr check runs on JavaScriptCore's objects, whose types it can't see, and stops the
  # program at random when the window's script values are freed.
  add_compile_options(-fsanitize=address,undefined -fno-sanitize=vptr -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
elseif(LUMETRA_SANITIZE STREQUAL "thread")
  # -Wno-tsan: Boost.Asio's fenced blocks use atomic_thread_fence, which g++ warns about here.
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer -Wno-tsan)
  add_link_options(-fsanitize=thread)
elseif(NOT LUMETRA_SANITIZE STREQUAL "")
  message(FATAL_ERROR "LUMETRA_SANITIZE must be empty, address or thread")
endif()
