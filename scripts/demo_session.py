"""Drives the engine through a short scripted session and prints each
request and response line. With interactive=1 it then forwards lines typed
on standard input until end of input."""
import json
import subprocess
import sys

binary, schema_path, interactive = sys.argv[1], sys.argv[2], sys.argv[3] == "1"

proc = subprocess.Popen([binary], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, bufsize=1)
ready = proc.stdout.readline()
print("<-", ready.strip())

next_id = 0


def call(method, params):
    global next_id
    next_id += 1
    line = json.dumps({"jsonrpc": "2.0", "id": next_id, "method": method, "params": params})
    print("->", line)
    proc.stdin.write(line + "\n")
    proc.stdin.flush()
    resp = proc.stdout.readline().strip()
    print("<-", resp)
    print()
    return json.loads(resp)


call("db.push", {"schemaPath": schema_path})
for i, (email, name) in enumerate([("ada@example.com", "Ada"), ("alan@example.com", "Alan"), ("grace@example.com", "Grace")]):
    user = call("mutation", {"model": "User", "action": "create", "args": {"data": {"email": email, "name": name}}})
    uid = user.get("result", {}).get("data", {}).get("id")
    for t in range(2):
        post = call("mutation", {"model": "Post", "action": "create",
                                 "args": {"data": {"title": f"{name}'s post {t + 1}", "authorId": uid, "published": t == 0}}})
        pid = post.get("result", {}).get("data", {}).get("id")
        call("mutation", {"model": "Comment", "action": "create", "args": {"data": {"body": "Nice one", "postId": pid}}})
call("query", {"model": "User", "action": "findMany",
               "args": {"where": {"email": {"contains": "a"}}, "include": {"posts": {"include": {"comments": True}}}, "orderBy": {"id": "asc"}}})
call("query", {"model": "Post", "action": "findManyPaginated", "args": {"page": 1, "limit": 2, "orderBy": {"id": "asc"}}})
call("query", {"model": "Post", "action": "findManyCursorPaginated", "args": {"cursor": {"id": 2}, "take": 2, "orderBy": {"id": "asc"}}})
call("query", {"model": "Post", "action": "aggregate", "args": {"_count": True, "_max": {"id": True}}})
call("query", {"model": "Post", "action": "groupBy", "args": {"by": ["published"], "_count": True, "orderBy": {"published": "asc"}}})

if interactive:
    print("Type JSON-RPC requests, one per line (Ctrl-D to end).")
    for line in sys.stdin:
        if not line.strip():
            continue
        proc.stdin.write(line if line.endswith("\n") else line + "\n")
        proc.stdin.flush()
        print("<-", proc.stdout.readline().strip())
proc.stdin.close()
sys.exit(proc.wait())
