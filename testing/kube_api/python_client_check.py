"""Drives the API server double with the Python `kubernetes` client package, so
that the double keeps speaking what real clients expect.

Usage: python_client_check.py URL TOKEN
       python_client_check.py --kubeconfig PATH

The first form expects the namespaces ns-0 .. ns-4 and an expired secrets
resource. The second only lists namespaces through the kubeconfig that the
runnable server wrote. Prints "OK" and exits 0 when every check holds;
otherwise prints the failed check and exits 1.
"""

import json
import sys

from kubernetes import client, watch
from kubernetes.client.rest import ApiException

G, V = "gateway.networking.k8s.io", "v1"


def check(cond, what):
    if not cond:
        print("FAIL:", what)
        sys.exit(1)


def api_error(call):
    try:
        call()
    except ApiException as e:
        return e
    return None


def through_kubeconfig(path):
    from kubernetes import config
    api = config.new_client_from_config(config_file=path)
    names = [ns.metadata.name for ns in client.CoreV1Api(api).list_namespace().items]
    check(names == ["default"], "namespaces through the kubeconfig: %r" % names)
    print("OK")


def main():
    if sys.argv[1] == "--kubeconfig":
        through_kubeconfig(sys.argv[2])
        return
    url, token = sys.argv[1], sys.argv[2]
    cfg = client.Configuration()
    cfg.host = url
    cfg.api_key = {"authorization": token}
    cfg.api_key_prefix = {"authorization": "Bearer"}
    api = client.ApiClient(cfg)
    core = client.CoreV1Api(api)
    custom = client.CustomObjectsApi(api)

    # A paged list, decoded into typed models.
    names, cont, pages = [], None, 0
    while True:
        kwargs = {"limit": 2}
        if cont:
            kwargs["_continue"] = cont
        page = core.list_namespace(**kwargs)
        pages += 1
        for ns in page.items:
            names.append(ns.metadata.name)
            check(ns.metadata.labels.get("kubernetes.io/metadata.name") == ns.metadata.name,
                  "namespace name label")
        cont = page.metadata._continue
        if not cont:
            break
    check(names == ["ns-%d" % i for i in range(5)], "paged names %r" % names)
    check(pages == 3, "three pages of two, got %d" % pages)
    list_rv = page.metadata.resource_version
    check(list_rv, "list resource version")

    # Wrong credentials are refused with a Status.
    bad = client.Configuration()
    bad.host = url
    bad.api_key = {"authorization": "wrong"}
    bad.api_key_prefix = {"authorization": "Bearer"}
    err = api_error(lambda: client.CoreV1Api(client.ApiClient(bad)).list_namespace())
    check(err is not None and err.status == 401, "401 without the token")

    # Create: 201 with the CRD defaults, then 409.
    body = {"apiVersion": "%s/%s" % (G, V), "kind": "GatewayClass",
            "metadata": {"name": "py"}, "spec": {"controllerName": "example.com/py"}}
    gc = custom.create_cluster_custom_object(G, V, "gatewayclasses", body)
    check(gc["metadata"]["generation"] == 1, "generation 1 on create")
    check(gc["metadata"].get("uid") and gc["metadata"].get("creationTimestamp"), "uid and time")
    cond = gc["status"]["conditions"][0]
    check(cond["type"] == "Accepted" and cond["status"] == "Unknown"
          and cond["message"] == "Waiting for controller", "default GatewayClass status")
    err = api_error(lambda: custom.create_cluster_custom_object(G, V, "gatewayclasses", body))
    check(err is not None and err.status == 409, "409 on a second create")
    check(json.loads(err.body)["reason"] == "AlreadyExists", "AlreadyExists reason")

    # Get, and 404 with a Status body.
    got = custom.get_cluster_custom_object(G, V, "gatewayclasses", "py")
    check(got["spec"]["controllerName"] == "example.com/py", "get")
    err = api_error(lambda: custom.get_cluster_custom_object(G, V, "gatewayclasses", "nope"))
    check(err is not None and err.status == 404, "404 for a missing object")
    status = json.loads(err.body)
    check(status["kind"] == "Status" and status["reason"] == "NotFound", "NotFound Status body")

    # Merge patch of the status: a new resource version, the same generation.
    before = got["metadata"]["resourceVersion"]
    patched = custom.patch_cluster_custom_object_status(G, V, "gatewayclasses", "py", {
        "status": {"conditions": [{
            "type": "Accepted", "status": "True", "reason": "Accepted", "message": "",
            "observedGeneration": 1, "lastTransitionTime": "2024-05-01T12:00:07Z"}]}})
    check(patched["status"]["conditions"][0]["status"] == "True", "status patched")
    check(patched["metadata"]["generation"] == 1, "status patch keeps the generation")
    check(int(patched["metadata"]["resourceVersion"]) > int(before), "status patch bumps the version")
    # A spec change raises the generation.
    respec = custom.patch_cluster_custom_object(G, V, "gatewayclasses", "py",
                                                {"spec": {"description": "changed"}})
    check(respec["metadata"]["generation"] == 2, "spec patch raises the generation")

    # A watch from before the patches, with bookmarks: the MODIFIED events,
    # then a bookmark.
    seen = []
    w = watch.Watch()
    for ev in w.stream(custom.list_cluster_custom_object, G, V, "gatewayclasses",
                       resource_version=before, allow_watch_bookmarks=True, timeout_seconds=20):
        seen.append(ev["type"])
        if ev["type"] == "MODIFIED" and len(seen) == 1:
            check(ev["object"]["status"]["conditions"][0]["status"] == "True",
                  "MODIFIED carries the patched status")
        if ev["type"] == "BOOKMARK":
            check(int(ev["raw_object"]["metadata"]["resourceVersion"]) >= int(respec["metadata"]["resourceVersion"]),
                  "bookmark version")
            w.stop()
            break
    check(seen == ["MODIFIED", "MODIFIED", "BOOKMARK"], "watch events %r" % seen)

    # Namespaced custom objects carry the HTTPRoute defaults.
    route = custom.create_namespaced_custom_object(G, V, "ns-0", "httproutes", {
        "apiVersion": "%s/%s" % (G, V), "kind": "HTTPRoute",
        "metadata": {"name": "r"},
        "spec": {"parentRefs": [{"name": "gw"}],
                 "rules": [{"backendRefs": [{"name": "svc", "port": 80}]}]}})
    ref = route["spec"]["parentRefs"][0]
    check(ref["group"] == G and ref["kind"] == "Gateway", "parentRef defaults")
    rule = route["spec"]["rules"][0]
    check(rule["matches"] == [{"path": {"type": "PathPrefix", "value": "/"}}], "match defaults")
    check(rule["backendRefs"][0]["weight"] == 1, "backendRef weight default")
    route = custom.patch_namespaced_custom_object_status(G, V, "ns-0", "httproutes", "r", {
        "status": {"parents": []}})
    check(route["status"] == {"parents": []}, "namespaced status patch")

    # Gateways get their listener defaults and the waiting status.
    gw = custom.create_namespaced_custom_object(G, V, "ns-0", "gateways", {
        "apiVersion": "%s/%s" % (G, V), "kind": "Gateway", "metadata": {"name": "gw"},
        "spec": {"gatewayClassName": "py",
                 "listeners": [{"name": "http", "port": 80, "protocol": "HTTP"}]}})
    check(gw["spec"]["listeners"][0]["allowedRoutes"] == {"namespaces": {"from": "Same"}},
          "listener allowedRoutes default")
    check([c["type"] for c in gw["status"]["conditions"]] == ["Accepted", "Programmed"],
          "default Gateway status")

    # ReferenceGrants are served under v1beta1 and v1 alike.
    custom.create_namespaced_custom_object(G, "v1beta1", "ns-0", "referencegrants", {
        "apiVersion": G + "/v1beta1", "kind": "ReferenceGrant", "metadata": {"name": "rg"},
        "spec": {"from": [{"group": G, "kind": "HTTPRoute", "namespace": "ns-1"}],
                 "to": [{"group": "", "kind": "Service"}]}})
    for version in ("v1beta1", "v1"):
        grant = custom.get_namespaced_custom_object(G, version, "ns-0", "referencegrants", "rg")
        check(grant["apiVersion"] == G + "/" + version, "ReferenceGrant under " + version)

    # Typed watch of a core kind: a created namespace arrives as a V1Namespace.
    core.create_namespace(client.V1Namespace(metadata=client.V1ObjectMeta(name="ns-new")))
    seen = []
    for ev in w.stream(core.list_namespace, resource_version=list_rv,
                       allow_watch_bookmarks=True, timeout_seconds=20):
        seen.append(ev["type"])
        if ev["type"] == "ADDED":
            check(isinstance(ev["object"], client.V1Namespace)
                  and ev["object"].metadata.name == "ns-new", "typed ADDED namespace")
        if ev["type"] == "BOOKMARK":
            w.stop()
            break
    check(seen == ["ADDED", "BOOKMARK"], "namespace watch events %r" % seen)

    # A watch from an expired position ends with 410.
    err = api_error(lambda: list(watch.Watch().stream(core.list_secret_for_all_namespaces,
                                                     resource_version="1", timeout_seconds=5)))
    check(err is not None and err.status == 410, "410 for an expired position")

    print("OK")


if __name__ == "__main__":
    main()
