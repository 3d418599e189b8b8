# cmake -DIN=TEMPLATE -DOUT=PAGE -DKEYS=FILE -DPROJECT_VERSION=V -P man_page.cmake:
# the man page with its version and the KEYS section the key table printed.
file(READ ${KEYS} KEYS)
string(REGEX REPLACE "\n$" "" KEYS "${KEYS}")
configure_file(${IN} ${OUT} @ONLY)
file(TOUCH ${OUT})  # newer than what it is made from, even when unchanged
