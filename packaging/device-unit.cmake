# tof_device_unit(PATH OUT): sets OUT to systemd's name for the device unit
# of PATH, as `systemd-escape --path --suffix=device` makes it:
# /dev/serial0 -> dev-serial0.device, /dev/ttyUSB-x -> dev-ttyUSB\x2dx.device.
#
# Test: cmake -DTOF_DEVICE_PATH=/dev/x -P device-unit.cmake prints the name.
function(tof_device_unit path out)
    string(REGEX REPLACE "^/+|/+$" "" path "${path}")
    string(REGEX REPLACE "/+" "/" path "${path}")
    string(LENGTH "${path}" len)
    set(name "")
    if(len GREATER 0)
        math(EXPR last "${len} - 1")
        foreach(i RANGE ${last})
            string(SUBSTRING "${path}" ${i} 1 c)
            if(c STREQUAL "/")
                string(APPEND name "-")
            elseif(c MATCHES "^[A-Za-z0-9:_]$" OR (c STREQUAL "." AND i GREATER 0))
                string(APPEND name "${c}")
            else()
                string(HEX "${c}" hex)
                string(APPEND name "\\x${hex}")
            endif()
        endforeach()
    endif()
    set(${out} "${name}.device" PARENT_SCOPE)
endfunction()

if(CMAKE_SCRIPT_MODE_FILE AND DEFINED TOF_DEVICE_PATH)
    tof_device_unit("${TOF_DEVICE_PATH}" name)
    message("${name}")
endif()
