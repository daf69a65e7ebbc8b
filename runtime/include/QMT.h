/*
 * The portable runtime: the one interface of the operating-system layer.
 * Layers above include this header only.
 */
#ifndef QMT_H
#define QMT_H

#include "QMT_Types.h"
#include "QMT_Init.h"
#include "QMT_Sync.h"
#include "QMT_Thread.h"
#include "QMT_Time.h"
#include "QMT_String.h"
#include "QMT_File.h"
#include "QMT_Process.h"
#include "QMT_Addr.h"
#include "QMT_Socket.h"
#include "QMT_AsyncIO.h"
#include "QMT_NetInfo.h"
#include "QMT_Timer.h"
#include "QMT_MsgQ.h"
#include "QMT_FixedPool.h"
#include "QMT_MemPool.h"
#include "QMT_AlarmClock.h"
#include "QMT_Log.h"

#endif /* QMT_H */
