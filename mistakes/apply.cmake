# cmake -DNAME=mistake -DSOURCE=file -DCHANGES=file [-DWATCH=file] -DOUTPUT=file
#       -P apply.cmake
# Writes OUTPUT: SOURCE with each FROM_i of CHANGES replaced by its TO_i, in
# order, and then those of WATCH. A FROM that does not occur exactly once
# fails, naming the mistake.
function(apply changes)
  include(${changes})
  foreach(i RANGE 1 ${CHANGE_COUNT})
    string(LENGTH "${text}" before)
    string(LENGTH "${FROM_${i}}" from_length)
    string(REPLACE "${FROM_${i}}" "" without "${text}")
    string(LENGTH "${without}" after)
    math(EXPR times "(${before} - ${after}) / ${from_length}")
    if(NOT times EQUAL 1)
      message(FATAL_ERROR "mistake ${NAME}: change ${i} of ${CHANGE_COUNT} in ${changes} finds "
                          "its FROM text ${times} times in ${SOURCE}, not once:\n${FROM_${i}}")
    endif()
    string(REPLACE "${FROM_${i}}" "${TO_${i}}" text "${text}")
  endforeach()
  set(text "${text}" PARENT_SCOPE)
endfunction()

file(READ ${SOURCE} text)
apply(${CHANGES})
if(WATCH)
  apply(${WATCH})
endif()
# The note goes last, so that every line before a change keeps its number in
# the copy, and a line the scheduler or a compiler names in the copy is the
# same line of SOURCE wherever the changes keep the count of lines.
file(WRITE ${OUTPUT}.new "${text}// Made by mistakes/apply.cmake: ${SOURCE} with the mistake ${NAME}.\n")
file(COPY_FILE ${OUTPUT}.new ${OUTPUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUTPUT}.new)
