#!/usr/bin/python3
"""A host that drives libDEREDERUD.so through ctypes alone.

Usage: exports_ctypes_host.py LIBRARY [listen|nolisten]

Exit status 0 when every check passed, 1 otherwise (a failed Init included).
"""
import ctypes
import socket
import sys

BOOL = ctypes.c_int32
DWORD = ctypes.c_uint32
LONG = ctypes.c_int32
WORD = ctypes.c_uint16
BYTE = ctypes.c_uint8

failures = []


def check(cond, what):
    if not cond:
        failures.append(what)
        print("FAIL:", what, file=sys.stderr)


class ALARM_MSG(ctypes.Structure):
    _fields_ = [("byAlarmType", BYTE), ("byDataType", BYTE), ("byRes1", BYTE * 2),
                ("DeviceID", ctypes.c_char * 256), ("szTopic", ctypes.c_char * 512),
                ("dwAlarmInfoLen", DWORD), ("pAlarmInfo", ctypes.c_void_p), ("byRes", BYTE * 128)]


MSG_CB = ctypes.CFUNCTYPE(BOOL, LONG, ctypes.POINTER(ALARM_MSG), ctypes.c_void_p)
KAVU_CB = ctypes.CFUNCTYPE(BOOL, LONG, ctypes.c_void_p, ctypes.c_void_p)


class LISTEN_PARAM(ctypes.Structure):
    _fields_ = [("szIP", ctypes.c_char * 128), ("wPort", WORD), ("byRes1", BYTE * 6),
                ("fnMsgCb", MSG_CB), ("pUserData", ctypes.c_void_p), ("dwTimeOut", DWORD),
                ("byRes", BYTE * 36)]


class NET_LISTEN_PARAM(ctypes.Structure):
    _fields_ = [("szIP", ctypes.c_char * 128), ("wPort", WORD), ("byRes1", BYTE * 6),
                ("fnMsgCb", KAVU_CB), ("pUserData", ctypes.c_void_p), ("byProtocolType", BYTE),
                ("byRes3", BYTE), ("byUseThreadPool", BYTE), ("byRes4", BYTE),
                ("dwTimeOutBase", DWORD), ("dwTimeOutCount", DWORD), ("byRes", BYTE * 28)]


class DEVICE_KEY(ctypes.Structure):
    _fields_ = [("byDeviceID", ctypes.c_char * 256), ("bySessionKey", BYTE * 64),
                ("byIV", BYTE * 32), ("byKeyType", BYTE), ("byRes", BYTE * 127)]


class NET_DEVICE_KEY(ctypes.Structure):
    _fields_ = [("byDeviceID", ctypes.c_char * 256), ("bySessionKey", BYTE * 16),
                ("byRes", BYTE * 128)]


class ABILITY_CFG(ctypes.Structure):
    _fields_ = [("dwMaxAlarmConnection", DWORD), ("byRes", BYTE * 252)]


class THREAD_CFG(ctypes.Structure):
    _fields_ = [("dwCounts", DWORD * 7), ("byRes", BYTE * 100)]


class MEMPOOL_CFG(ctypes.Structure):
    _fields_ = [("bNoMemPool", DWORD), ("byRes", BYTE * 256)]


class ACCESS_SECURITY(ctypes.Structure):
    _fields_ = [("dwSize", DWORD), ("byAccessSecurity", BYTE), ("byRes", BYTE * 127)]


class GENERAL_CFG(ctypes.Structure):
    _fields_ = [("byAlarmPictureSeparate", BYTE), ("byRes", BYTE * 63)]


def bind(lib):
    sigs = {
        "MIRP_AMS_Init": (BOOL, []), "MIRP_AMS_Fini": (BOOL, []),
        "MIRP_AMS_GetBuildVersion": (DWORD, []), "MIRP_AMS_GetLastError": (DWORD, []),
        "MIRP_AMS_SetLogToFile": (BOOL, [DWORD, ctypes.c_char_p, DWORD]),
        "MIRP_AMS_SetSDKInitCfg": (BOOL, [DWORD, ctypes.c_void_p]),
        "MIRP_AMS_SetSDKLocalCfg": (BOOL, [DWORD, ctypes.c_void_p]),
        "MIRP_AMS_StartListen": (LONG, [ctypes.POINTER(LISTEN_PARAM)]),
        "MIRP_AMS_StopListen": (BOOL, [LONG]),
        "MIRP_AMS_SetDeviceSessionKey": (BOOL, [ctypes.POINTER(DEVICE_KEY)]),
        "MIRP_AMS_GetDeviceSessionKey": (BOOL, [ctypes.POINTER(DEVICE_KEY)]),
        "NET_DALARM_Init": (BOOL, []), "NET_DALARM_Fini": (BOOL, []),
        "NET_DALARM_GetBuildVersion": (DWORD, []), "NET_DALARM_GetLastError": (DWORD, []),
        "NET_DALARM_SetLogToFile": (BOOL, [DWORD, ctypes.c_char_p, DWORD]),
        "NET_DALARM_SetSDKInitCfg": (BOOL, [DWORD, ctypes.c_void_p]),
        "NET_DALARM_SetSDKLocalCfg": (BOOL, [DWORD, ctypes.c_void_p]),
        "NET_DALARM_GetSDKLocalCfg": (BOOL, [DWORD, ctypes.c_void_p]),
        "NET_DALARM_StartListen": (LONG, [ctypes.POINTER(NET_LISTEN_PARAM)]),
        "NET_DALARM_StopListen": (BOOL, [LONG]),
        "NET_DALARM_SetDeviceSessionKey": (BOOL, [ctypes.POINTER(NET_DEVICE_KEY)]),
        "NET_DALARM_GetDeviceSessionKey": (BOOL, [ctypes.POINTER(NET_DEVICE_KEY)]),
    }
    for name, (res, args) in sigs.items():
        fn = getattr(lib, name)
        fn.restype = res
        fn.argtypes = args
    return len(sigs)


def free_port():
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


@MSG_CB
def on_alarm(handle, msg, user):
    return 1


@KAVU_CB
def on_kavu(handle, header, user):
    return 1


def before_init(lib):
    err = lib.MIRP_AMS_GetLastError
    check(lib.MIRP_AMS_GetBuildVersion() == 0, "GetBuildVersion before Init is 0")
    check(err() == 3, "GetLastError after a guarded call before Init is 3")
    param = LISTEN_PARAM(szIP=b"127.0.0.1", wPort=7660, fnMsgCb=on_alarm)
    check(lib.MIRP_AMS_StartListen(ctypes.byref(param)) == -1 and err() == 3, "StartListen before Init")
    check(lib.NET_DALARM_StopListen(0) == 0 and err() == 3, "NET StopListen before Init")
    key = DEVICE_KEY(byDeviceID=b"dev")
    check(lib.MIRP_AMS_SetDeviceSessionKey(ctypes.byref(key)) == 0 and err() == 3, "SetDeviceSessionKey before Init")
    gen = GENERAL_CFG()
    check(lib.NET_DALARM_GetSDKLocalCfg(4, ctypes.byref(gen)) == 0 and err() == 3, "GetSDKLocalCfg before Init")

    # Initial configuration works before Init and reports its codes.
    check(lib.MIRP_AMS_SetSDKInitCfg(48, ctypes.byref(ABILITY_CFG(dwMaxAlarmConnection=127))) == 0 and err() == 17,
          "ability 127 refused with 17")
    check(lib.MIRP_AMS_SetSDKInitCfg(48, ctypes.byref(ABILITY_CFG(dwMaxAlarmConnection=128))) == 1 and err() == 0,
          "ability 128 accepted")
    check(lib.MIRP_AMS_SetSDKInitCfg(50, ctypes.byref(MEMPOOL_CFG(bNoMemPool=2))) == 0 and err() == 17,
          "bNoMemPool 2 refused with 17")
    check(lib.MIRP_AMS_SetSDKInitCfg(99, ctypes.byref(MEMPOOL_CFG())) == 0 and err() == 17, "type 99 refused")
    check(lib.MIRP_AMS_SetSDKInitCfg(0, None) == 0 and err() == 17, "NULL buffer refused")
    check(lib.NET_DALARM_SetSDKInitCfg(3, b"libz.so.1") == 0 and err() == 17,
          "NET type 3 refused without a code of its own")


def after_init(lib, listen):
    err = lib.MIRP_AMS_GetLastError
    check(lib.MIRP_AMS_GetBuildVersion() == 0x1060003 and err() == 0, "GetBuildVersion after Init")
    check(lib.NET_DALARM_GetBuildVersion() == 0x1060003, "NET GetBuildVersion after Init")
    threads = THREAD_CFG()
    check(lib.MIRP_AMS_SetSDKInitCfg(49, ctypes.byref(threads)) == 0 and err() == 12, "thread counts after Init: 12")

    # Local configuration of the older family, set and read back.
    sec = ACCESS_SECURITY(dwSize=132, byAccessSecurity=2)
    check(lib.NET_DALARM_SetSDKLocalCfg(0, ctypes.byref(sec)) == 1 and err() == 0, "access security 2 set")
    back = ACCESS_SECURITY(dwSize=132)
    check(lib.NET_DALARM_GetSDKLocalCfg(0, ctypes.byref(back)) == 1 and back.byAccessSecurity == 2,
          "access security read back")
    check(lib.NET_DALARM_SetSDKLocalCfg(0, ctypes.byref(ACCESS_SECURITY(dwSize=131))) == 0 and err() == 17,
          "dwSize 131 refused")
    check(lib.NET_DALARM_SetSDKLocalCfg(4, ctypes.byref(GENERAL_CFG(byAlarmPictureSeparate=3))) == 0 and err() == 17,
          "picture separation 3 refused")
    check(lib.MIRP_AMS_SetSDKLocalCfg(3, ctypes.byref(GENERAL_CFG(byAlarmPictureSeparate=1))) == 1,
          "picture separation 1 set")
    gen = GENERAL_CFG()
    check(lib.NET_DALARM_GetSDKLocalCfg(4, ctypes.byref(gen)) == 1 and gen.byAlarmPictureSeparate == 1,
          "picture separation read back by the other family")
    path = ctypes.create_string_buffer(261)
    check(lib.NET_DALARM_GetSDKLocalCfg(5, path) == 1 and path.value == b"./ZOZUVOZURAzi/", "default component path")
    check(lib.NET_DALARM_SetSDKLocalCfg(5, ctypes.c_char_p(b"C:\\dir\\sub")) == 1, "component path set")
    check(lib.NET_DALARM_GetSDKLocalCfg(5, path) == 1 and path.value == b"C:/dir/sub/", "component path read back")
    check(lib.NET_DALARM_SetSDKLocalCfg(0xFFFFFFFF, ctypes.byref(gen)) == 0 and err() == 17, "undefined type")

    # Device keys through both families.
    nkey = NET_DEVICE_KEY(byDeviceID=b"net-device")
    for i in range(16):
        nkey.bySessionKey[i] = 0xA0 + i
    check(lib.NET_DALARM_SetDeviceSessionKey(ctypes.byref(nkey)) == 1 and err() == 0, "NET key set")
    nback = NET_DEVICE_KEY(byDeviceID=b"net-device")
    check(lib.NET_DALARM_GetDeviceSessionKey(ctypes.byref(nback)) == 1 and
          bytes(nback.bySessionKey) == bytes(nkey.bySessionKey), "NET key read back")
    mback = DEVICE_KEY(byDeviceID=b"net-device")
    check(lib.MIRP_AMS_GetDeviceSessionKey(ctypes.byref(mback)) == 1 and mback.byKeyType == 4 and
          bytes(mback.byIV) == bytes(32), "NET key seen through the MIRP family")
    unknown = DEVICE_KEY(byDeviceID=b"nobody")
    check(lib.MIRP_AMS_GetDeviceSessionKey(ctypes.byref(unknown)) == 0 and err() == 17, "unknown device: 17")

    if listen:
        port = free_port()
        param = LISTEN_PARAM(szIP=b"127.0.0.1", wPort=port, fnMsgCb=on_alarm, dwTimeOut=0)
        handle = lib.MIRP_AMS_StartListen(ctypes.byref(param))
        check(0 <= handle <= 9 and err() == 0, "StartListen on a free port")
        same = NET_LISTEN_PARAM(szIP=b"0.0.0.0", wPort=port, fnMsgCb=on_kavu, byProtocolType=2,
                                dwTimeOutBase=10, dwTimeOutCount=100)
        check(lib.NET_DALARM_StartListen(ctypes.byref(same)) == -1 and err() == 17, "same port on 0.0.0.0: 17")
        check(lib.MIRP_AMS_StopListen(handle) == 1 and err() == 0, "StopListen")
        check(lib.MIRP_AMS_StopListen(handle) == 0, "StopListen of a free slot")

    check(lib.MIRP_AMS_Fini() == 1, "Fini")
    check(lib.MIRP_AMS_GetBuildVersion() == 0 and err() == 3, "guarded call after Fini: 3")


def main():
    lib = ctypes.CDLL(sys.argv[1])
    listen = len(sys.argv) < 3 or sys.argv[2] != "nolisten"
    check(ctypes.sizeof(ALARM_MSG) == 912, "MIRP_AMS_ALARM_MSG is 912 bytes")
    check(ctypes.sizeof(DEVICE_KEY) == 480, "MIRP_AMS_DEVICE_KEY is 480 bytes")
    check(ctypes.sizeof(LISTEN_PARAM) == 192 and LISTEN_PARAM.dwTimeOut.offset == 152, "listen record")
    check(NET_LISTEN_PARAM.dwTimeOutCount.offset == 160, "NET listen record")
    check(bind(lib) == 23, "23 exported functions")
    before_init(lib)

    if not lib.MIRP_AMS_Init():
        print("MIRP_AMS_Init failed, last error %d" % lib.MIRP_AMS_GetLastError(), file=sys.stderr)
        return 1
    check(lib.MIRP_AMS_GetLastError() == 0, "Init sets 0")
    after_init(lib, listen)
    if failures:
        print("%d check(s) failed" % len(failures), file=sys.stderr)
        return 1
    print("ctypes host checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
