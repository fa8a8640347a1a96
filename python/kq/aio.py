"""kq.aio.Client: kqClient for asyncio. Events are handed to the running loop
with call_soon_threadsafe, so kqClient's thread runs nothing but the hand-over."""
import asyncio
import collections
import functools

from . import client as _client
from .events import Outcome, Room

# Final outcomes kept for the ids of keyed sends, which a send of the same key
# may be given again once its message has ended.
_RECENT_FINALS = 100000
# Final outcomes kept while a submit runs on the executor: one may come before
# the send that waits for it has its id.
_EARLY_FINALS = 100000


class Client:
    """Client(on_event=callable or coroutine function, **kq.Client's options).

    Made inside a running loop (or with `async with`); `await send(...)` gives the
    message's final kq.Outcome. on_event runs on the asyncio loop.
    """

    def __init__(self, *, on_event=None, loop=None, **options):
        self._asyncio_loop = asyncio.get_running_loop()
        self._on_event = on_event
        self._waiting = {}                        # id -> future of its final outcome
        self._last = {}                           # id -> its latest outcome while it waits
        self._keyed = set()                       # ids of waiting keyed sends
        self._recent = collections.OrderedDict()  # id -> final outcome, for keyed repeats
        self._early = collections.OrderedDict()   # id -> final outcome, while submits run
        self._submitting = 0                      # submits on the executor
        self._room = None
        self._tasks = set()                       # on_event coroutines still running
        self._closed = False
        self._uses_store = options.get("store_path") is not None
        self._client = _client.Client(on_event=self._from_c_thread, loop=loop, **options)

    async def __aenter__(self):
        return self

    async def __aexit__(self, *exc_info):
        await self.close()

    @property
    def sync(self):
        """The kq.Client underneath (submit_many, stats, ...)."""
        return self._client

    def _from_c_thread(self, event):
        # kqClient's thread: the hand-over only.
        try:
            self._asyncio_loop.call_soon_threadsafe(self._deliver, event)
        except RuntimeError:
            pass   # the asyncio loop has ended (a client never closed): nobody to tell

    def _deliver(self, event):
        if self._closed:
            return
        if isinstance(event, Outcome):
            self._settle(event)
        elif isinstance(event, Room) and self._room is not None and not self._room.done():
            self._room.set_result(None)
        if self._on_event is not None:
            try:
                result = self._on_event(event)
                if asyncio.iscoroutine(result):
                    # Held until done: the loop keeps only a weak reference to a task.
                    task = asyncio.ensure_future(result)
                    self._tasks.add(task)
                    task.add_done_callback(self._tasks.discard)
            except Exception:
                _client._log.exception("an event handler raised; the client goes on")

    def _settle(self, event):
        future = self._waiting.get(event.message_id)
        if not event.final:
            if future is not None:
                self._last[event.message_id] = event
            return
        if self._submitting:
            self._keep(self._early, event, _EARLY_FINALS)
        if event.message_id in self._keyed:
            self._keyed.discard(event.message_id)
            self._keep(self._recent, event, _RECENT_FINALS)
        if future is not None:
            del self._waiting[event.message_id]
            self._last.pop(event.message_id, None)
            if not future.done():
                future.set_result(event)

    @staticmethod
    def _keep(outcomes, event, bound):
        outcomes[event.message_id] = event
        if len(outcomes) > bound:
            outcomes.popitem(last=False)

    def submit(self, to, text, **keywords):
        """kq.Client.submit on the loop's thread: the id."""
        return self._client.submit(to, text, **keywords)

    async def send(self, to, text, **keywords):
        """Submits one SMS and waits for its final kq.Outcome; raises kq.Full,
        kq.Closed, ... when the submit fails. A message still open when the client
        closes gives its latest outcome (ACCEPTED, TIMEOUT, ...: not final)."""
        keyed = keywords.get("key") is not None
        if self._uses_store:
            # With a store a submit waits for its commit: not on the event loop.
            self._submitting += 1
            try:
                message_id = await self._asyncio_loop.run_in_executor(
                    None, functools.partial(self._client.submit, to, text, **keywords))
                future = self._outcome_of(message_id, keyed)
            finally:
                self._submitting -= 1
                if not self._submitting:
                    self._early.clear()
        else:
            # Registered before any event about it can reach this loop: its
            # events are queued behind this call.
            message_id = self._client.submit(to, text, **keywords)
            future = self._outcome_of(message_id, keyed)
        # Shielded: two sends of one key share the future, and one cancelled
        # must not cancel the other.
        return await asyncio.shield(future)

    def _outcome_of(self, message_id, keyed):
        future = self._waiting.get(message_id)
        if future is None:
            future = self._asyncio_loop.create_future()
            # A key seen before may give an id that has ended already.
            known = self._early.get(message_id) or self._recent.get(message_id)
            if known is not None:
                future.set_result(known)
                return future
            self._waiting[message_id] = future
        if keyed:
            self._keyed.add(message_id)
        return future

    async def room(self):
        """Waits for the Room event after a send raised kq.Full."""
        if self._room is None or self._room.done():
            self._room = self._asyncio_loop.create_future()
        await self._room

    def stats(self):
        return self._client.stats()

    async def ended(self, message_id):
        """kq.Client.ended on the loop's default executor (it may wait for a commit)."""
        return await self._asyncio_loop.run_in_executor(None, self._client.ended, message_id)

    async def close(self, drain=None):
        """Closes (see kq.Client.close) on a worker thread, then passes on every event
        kqClient gave before its close returned; sends still open end as `send` says."""
        try:
            await self._asyncio_loop.run_in_executor(None, self._client.close, drain)
        finally:
            # Every hand-over was queued before close returned: this one runs last.
            flushed = self._asyncio_loop.create_future()
            self._asyncio_loop.call_soon_threadsafe(flushed.set_result, None)
            await flushed
            self._closed = True
            for message_id, future in self._waiting.items():
                if future.done():
                    continue
                last = self._last.get(message_id)
                if last is not None:
                    future.set_result(last)
                else:
                    future.set_exception(_client.Closed(3, "closed before any outcome"))
            self._waiting.clear()
            self._last.clear()
            self._keyed.clear()
