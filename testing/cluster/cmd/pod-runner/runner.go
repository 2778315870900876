package main

import (
	"context"
	"fmt"
	"io"
	"net"
	"os"
	"os/exec"
	"path/filepath"
	"regexp"
	"strconv"
	"strings"
	"sync"
	"syscall"
	"time"

	authenticationv1 "k8s.io/api/authentication/v1"
	corev1 "k8s.io/api/core/v1"
	apierrors "k8s.io/apimachinery/pkg/api/errors"
	metav1 "k8s.io/apimachinery/pkg/apis/meta/v1"
	"k8s.io/apimachinery/pkg/types"
	"k8s.io/client-go/kubernetes"
	"k8s.io/klog/v2"
)

func isAlreadyExists(err error) bool { return apierrors.IsAlreadyExists(err) }

type runner struct {
	client   kubernetes.Interface
	server   string // the API server's URL, for the Pods' kubeconfigs
	node     string
	images   map[string]imageSpec
	pool     *addressPool
	stateDir string
	ctx      context.Context

	mu   sync.Mutex
	pods map[types.UID]*podProcess
}

// podProcess is one Pod that runs here: its address, its processes and what forwards to them.
type podProcess struct {
	uid       types.UID
	namespace string
	name      string
	ip        string
	cancel    context.CancelFunc
	done      chan struct{}
}

func (r *runner) sync(pod *corev1.Pod) {
	if pod.Spec.NodeName == "" {
		if pod.DeletionTimestamp == nil {
			go r.bind(pod)
		}
		return
	}
	if pod.Spec.NodeName != r.node {
		return
	}
	r.mu.Lock()
	p, running := r.pods[pod.UID]
	r.mu.Unlock()
	if pod.DeletionTimestamp != nil {
		go r.terminate(pod, p)
		return
	}
	if running || pod.Status.Phase == corev1.PodFailed || pod.Status.Phase == corev1.PodSucceeded {
		return
	}
	ip, err := r.pool.take()
	if err != nil {
		r.fail(pod, "NoAddress", err.Error())
		return
	}
	ctx, cancel := context.WithCancel(r.ctx)
	p = &podProcess{uid: pod.UID, namespace: pod.Namespace, name: pod.Name, ip: ip, cancel: cancel,
		done: make(chan struct{})}
	r.mu.Lock()
	r.pods[pod.UID] = p
	r.mu.Unlock()
	go r.run(ctx, pod.DeepCopy(), p)
}

// bind places a Pod that no scheduler placed on this Node.
func (r *runner) bind(pod *corev1.Pod) {
	binding := &corev1.Binding{
		ObjectMeta: metav1.ObjectMeta{Namespace: pod.Namespace, Name: pod.Name, UID: pod.UID},
		Target:     corev1.ObjectReference{Kind: "Node", Name: r.node},
	}
	err := r.client.CoreV1().Pods(pod.Namespace).Bind(r.ctx, binding, metav1.CreateOptions{})
	if err != nil && !apierrors.IsConflict(err) && !apierrors.IsNotFound(err) {
		klog.Warningf("binding %s/%s: %v", pod.Namespace, pod.Name, err)
	}
}

func (r *runner) gone(uid types.UID) {
	r.mu.Lock()
	p := r.pods[uid]
	delete(r.pods, uid)
	r.mu.Unlock()
	if p != nil {
		p.cancel()
		<-p.done
	}
}

// terminate ends a Pod being deleted and then removes it, as the kubelet does once its containers
// have stopped.
func (r *runner) terminate(pod *corev1.Pod, p *podProcess) {
	if p != nil {
		p.cancel()
		<-p.done
	}
	zero := int64(0)
	uid := pod.UID
	err := r.client.CoreV1().Pods(pod.Namespace).Delete(r.ctx, pod.Name, metav1.DeleteOptions{
		GracePeriodSeconds: &zero, Preconditions: &metav1.Preconditions{UID: &uid},
	})
	if err != nil && !apierrors.IsNotFound(err) && !apierrors.IsConflict(err) {
		klog.Warningf("removing %s/%s: %v", pod.Namespace, pod.Name, err)
	}
}

func (r *runner) stopAll() {
	r.mu.Lock()
	all := make([]*podProcess, 0, len(r.pods))
	for _, p := range r.pods {
		all = append(all, p)
	}
	r.mu.Unlock()
	for _, p := range all {
		p.cancel()
	}
	for _, p := range all {
		<-p.done
	}
}

func (r *runner) fail(pod *corev1.Pod, reason, message string) {
	klog.Warningf("pod %s/%s: %s: %s", pod.Namespace, pod.Name, reason, message)
	current, err := r.client.CoreV1().Pods(pod.Namespace).Get(r.ctx, pod.Name, metav1.GetOptions{})
	if err != nil || current.UID != pod.UID {
		return
	}
	current.Status.Phase = corev1.PodFailed
	current.Status.Reason = reason
	current.Status.Message = message
	_, _ = r.client.CoreV1().Pods(pod.Namespace).UpdateStatus(r.ctx, current, metav1.UpdateOptions{})
}

func (r *runner) waiting(pod *corev1.Pod, reason, message string) {
	klog.Infof("pod %s/%s: %s: %s", pod.Namespace, pod.Name, reason, message)
	current, err := r.client.CoreV1().Pods(pod.Namespace).Get(r.ctx, pod.Name, metav1.GetOptions{})
	if err != nil || current.UID != pod.UID {
		return
	}
	current.Status.ContainerStatuses = nil
	for _, c := range current.Spec.Containers {
		current.Status.ContainerStatuses = append(current.Status.ContainerStatuses,
			corev1.ContainerStatus{Name: c.Name, Image: c.Image, State: corev1.ContainerState{
				Waiting: &corev1.ContainerStateWaiting{Reason: reason, Message: message},
			}})
	}
	_, _ = r.client.CoreV1().Pods(pod.Namespace).UpdateStatus(r.ctx, current, metav1.UpdateOptions{})
}

// run starts the Pod's containers and reports the Pod Running once they started, Ready as the
// kubelet judges it (each container's readiness probe where it declares one, else at once),
// restarts a container that ends, and stops them all when ctx ends.
func (r *runner) run(ctx context.Context, pod *corev1.Pod, p *podProcess) {
	defer close(p.done)
	defer r.pool.give(p.ip)
	dir := podDir(r.stateDir, pod)
	defer os.RemoveAll(dir)
	if err := os.MkdirAll(dir, 0o755); err != nil {
		r.fail(pod, "StateDir", err.Error())
		return
	}
	// As the kubelet, a Pod whose Secret or ConfigMap is not there yet waits for it, and starts
	// once it comes.
	var mounts map[string][]mount
	for said := false; ; said = true {
		var err error
		if mounts, err = r.writeVolumes(ctx, pod, dir); err == nil {
			break
		}
		if !said {
			r.waiting(pod, "ContainerCreating", "mounting the volumes: "+err.Error())
		}
		select {
		case <-ctx.Done():
			return
		case <-time.After(time.Second):
		}
	}
	var wg sync.WaitGroup
	defer wg.Wait()
	type prepared struct {
		argv []string
		env  *environment
	}
	var containers []prepared
	for i := range pod.Spec.Containers {
		c := &pod.Spec.Containers[i]
		spec, ok := r.images[c.Image]
		if !ok {
			// As a kubelet that cannot pull an image: the Pod stays Pending and says why.
			r.waiting(pod, "ErrImagePull", fmt.Sprintf("no local command plays the image %q", c.Image))
			<-ctx.Done()
			return
		}
		env, err := r.environment(ctx, pod, c, p.ip, spec, mounts)
		if err != nil {
			r.fail(pod, "Environment", err.Error())
			return
		}
		argv := make([]string, 0, len(spec.Command)+len(c.Command)+len(c.Args))
		self, _ := os.Executable()
		for _, a := range spec.Command {
			a = strings.ReplaceAll(a, "{ip}", p.ip)
			a = strings.ReplaceAll(a, "{bin}", filepath.Dir(self))
			if a, err = expandRunnerVars(a); err != nil {
				r.waiting(pod, "ErrImagePull", fmt.Sprintf("image %q: %v", c.Image, err))
				<-ctx.Done()
				return
			}
			if a, err = expandFree(ctx, a, p.ip); err != nil {
				r.fail(pod, "Forward", err.Error())
				return
			}
			argv = append(argv, expandEnv(a, env))
		}
		for _, a := range c.Args {
			argv = append(argv, rewriteMounts(expandEnv(a, env), mounts[c.Name]))
		}
		containers = append(containers, prepared{argv: argv, env: env})
	}
	st := newPodState(pod, p.ip)
	wg.Add(1)
	go func() {
		defer wg.Done()
		r.writeStatus(ctx, pod, st)
	}()
	for i := range pod.Spec.Containers {
		c := &pod.Spec.Containers[i]
		probed := c.ReadinessProbe != nil
		started := make(chan struct{}, 1)
		if probed {
			target := probeTarget{ip: p.ip, container: c, env: containers[i].env,
				mounts: mounts[c.Name], dir: dir}
			wg.Add(1)
			go func() {
				defer wg.Done()
				readiness(ctx, st, i, started, target)
			}()
		}
		logPath := filepath.Join(dir, c.Name+".log")
		hooks := processHooks{
			started: func() {
				st.start(i, probed)
				select {
				case started <- struct{}{}:
				default:
				}
			},
			exited: func(code int) { st.exit(i, code) },
		}
		wg.Add(1)
		go func() {
			defer wg.Done()
			keepRunning(ctx, containers[i].argv, containers[i].env.list(), logPath,
				pod.Spec.RestartPolicy, hooks)
		}()
	}
	<-ctx.Done()
}

// processHooks tell the Pod's state when a container's process starts and ends.
type processHooks struct {
	started func()
	exited  func(code int)
}

func keepRunning(ctx context.Context, argv, env []string, logPath string, policy corev1.RestartPolicy,
	hooks processHooks) {
	for ctx.Err() == nil {
		log, err := os.OpenFile(logPath, os.O_CREATE|os.O_APPEND|os.O_WRONLY, 0o644)
		if err != nil {
			klog.Warningf("%s: %v", logPath, err)
			return
		}
		cmd := exec.Command(argv[0], argv[1:]...)
		cmd.Env = env
		stamped := &stampedLog{file: log}
		cmd.Stdout, cmd.Stderr = stamped, stamped
		cmd.SysProcAttr = &syscall.SysProcAttr{Setpgid: true, Pdeathsig: syscall.SIGKILL}
		if err := cmd.Start(); err != nil {
			fmt.Fprintf(log, "pod-runner: %v\n", err)
			log.Close()
			return
		}
		hooks.started()
		exited := make(chan struct{})
		go func() {
			_ = cmd.Wait()
			close(exited)
		}()
		select {
		case <-exited:
		case <-ctx.Done():
			_ = syscall.Kill(-cmd.Process.Pid, syscall.SIGTERM)
			select {
			case <-exited:
			case <-time.After(5 * time.Second):
				_ = syscall.Kill(-cmd.Process.Pid, syscall.SIGKILL)
				<-exited
			}
		}
		stamped.Flush()
		log.Close()
		hooks.exited(cmd.ProcessState.ExitCode())
		if policy == corev1.RestartPolicyNever {
			return
		}
		select {
		case <-ctx.Done():
		case <-time.After(time.Second):
		}
	}
}

// mount is one volume mount: the path the container sees and the folder that holds it here.
type mount struct{ path, dir string }

// writeVolumes writes the Pod's Secret, ConfigMap, downward API and projected volumes as files
// under dir; the container's paths are rewritten to them in its arguments and environment.
func (r *runner) writeVolumes(ctx context.Context, pod *corev1.Pod, dir string) (map[string][]mount, error) {
	volumeDirs := map[string]string{}
	for _, v := range pod.Spec.Volumes {
		vdir := filepath.Join(dir, "volumes", v.Name)
		if err := os.MkdirAll(vdir, 0o755); err != nil {
			return nil, err
		}
		volumeDirs[v.Name] = vdir
		var err error
		switch {
		case v.Secret != nil:
			err = r.writeSecret(ctx, pod.Namespace, v.Secret.SecretName, v.Secret.Items,
				v.Secret.Optional, vdir)
		case v.ConfigMap != nil:
			err = r.writeConfigMap(ctx, pod.Namespace, v.ConfigMap.Name, v.ConfigMap.Items,
				v.ConfigMap.Optional, vdir)
		case v.DownwardAPI != nil:
			err = writeDownward(pod, v.DownwardAPI.Items, vdir)
		case v.Projected != nil:
			for _, s := range v.Projected.Sources {
				switch {
				case s.Secret != nil:
					err = r.writeSecret(ctx, pod.Namespace, s.Secret.Name, s.Secret.Items,
						s.Secret.Optional, vdir)
				case s.ConfigMap != nil:
					err = r.writeConfigMap(ctx, pod.Namespace, s.ConfigMap.Name, s.ConfigMap.Items,
						s.ConfigMap.Optional, vdir)
				case s.DownwardAPI != nil:
					err = writeDownward(pod, s.DownwardAPI.Items, vdir)
				case s.ServiceAccountToken != nil:
					err = r.writeToken(ctx, pod, s.ServiceAccountToken, vdir)
				}
				if err != nil {
					break
				}
			}
		}
		if err != nil {
			return nil, fmt.Errorf("volume %s: %w", v.Name, err)
		}
	}
	mounts := map[string][]mount{}
	for _, c := range pod.Spec.Containers {
		for _, m := range c.VolumeMounts {
			vdir, ok := volumeDirs[m.Name]
			if !ok {
				continue
			}
			if m.SubPath != "" {
				vdir = filepath.Join(vdir, m.SubPath)
			}
			mounts[c.Name] = append(mounts[c.Name], mount{path: m.MountPath, dir: vdir})
		}
	}
	return mounts, nil
}

func writeItems(data map[string][]byte, items []corev1.KeyToPath, dir string) error {
	if len(items) == 0 {
		for k, v := range data {
			if err := os.WriteFile(filepath.Join(dir, k), v, 0o644); err != nil {
				return err
			}
		}
		return nil
	}
	for _, it := range items {
		v, ok := data[it.Key]
		if !ok {
			return fmt.Errorf("no key %q", it.Key)
		}
		path := filepath.Join(dir, it.Path)
		if err := os.MkdirAll(filepath.Dir(path), 0o755); err != nil {
			return err
		}
		if err := os.WriteFile(path, v, 0o644); err != nil {
			return err
		}
	}
	return nil
}

func (r *runner) writeSecret(ctx context.Context, ns, name string, items []corev1.KeyToPath,
	optional *bool, dir string) error {
	s, err := r.client.CoreV1().Secrets(ns).Get(ctx, name, metav1.GetOptions{})
	if err != nil {
		if apierrors.IsNotFound(err) && optional != nil && *optional {
			return nil
		}
		return err
	}
	return writeItems(s.Data, items, dir)
}

func (r *runner) writeConfigMap(ctx context.Context, ns, name string, items []corev1.KeyToPath,
	optional *bool, dir string) error {
	cm, err := r.client.CoreV1().ConfigMaps(ns).Get(ctx, name, metav1.GetOptions{})
	if err != nil {
		if apierrors.IsNotFound(err) && optional != nil && *optional {
			return nil
		}
		return err
	}
	data := map[string][]byte{}
	for k, v := range cm.Data {
		data[k] = []byte(v)
	}
	for k, v := range cm.BinaryData {
		data[k] = v
	}
	return writeItems(data, items, dir)
}

func writeDownward(pod *corev1.Pod, items []corev1.DownwardAPIVolumeFile, dir string) error {
	for _, it := range items {
		if it.FieldRef == nil {
			continue
		}
		v, err := fieldValue(pod, it.FieldRef.FieldPath, "")
		if err != nil {
			return err
		}
		if err := os.WriteFile(filepath.Join(dir, it.Path), []byte(v), 0o644); err != nil {
			return err
		}
	}
	return nil
}

func (r *runner) writeToken(ctx context.Context, pod *corev1.Pod,
	src *corev1.ServiceAccountTokenProjection, dir string) error {
	req := &authenticationv1.TokenRequest{Spec: authenticationv1.TokenRequestSpec{
		ExpirationSeconds: src.ExpirationSeconds,
		BoundObjectRef: &authenticationv1.BoundObjectReference{
			Kind: "Pod", APIVersion: "v1", Name: pod.Name, UID: pod.UID,
		},
	}}
	if src.Audience != "" {
		req.Spec.Audiences = []string{src.Audience}
	}
	sa := pod.Spec.ServiceAccountName
	if sa == "" {
		sa = "default"
	}
	tok, err := r.client.CoreV1().ServiceAccounts(pod.Namespace).CreateToken(ctx, sa, req,
		metav1.CreateOptions{})
	if err != nil {
		return err
	}
	return os.WriteFile(filepath.Join(dir, src.Path), []byte(tok.Status.Token), 0o600)
}

// fieldValue is a downward API field of the Pod.
func fieldValue(pod *corev1.Pod, path, ip string) (string, error) {
	switch path {
	case "metadata.name":
		return pod.Name, nil
	case "metadata.namespace":
		return pod.Namespace, nil
	case "metadata.uid":
		return string(pod.UID), nil
	case "spec.nodeName":
		return pod.Spec.NodeName, nil
	case "spec.serviceAccountName":
		return pod.Spec.ServiceAccountName, nil
	case "status.podIP", "status.podIPs":
		return ip, nil
	case "status.hostIP", "status.hostIPs":
		return "127.0.0.1", nil
	}
	if m := labelPath.FindStringSubmatch(path); m != nil {
		if m[1] == "labels" {
			return pod.Labels[m[2]], nil
		}
		return pod.Annotations[m[2]], nil
	}
	return "", fmt.Errorf("unsupported field %q", path)
}

var labelPath = regexp.MustCompile(`^metadata\.(labels|annotations)\['([^']+)'\]$`)

// environment is an ordered set of variables.
type environment struct {
	names  []string
	values map[string]string
}

func (e *environment) set(k, v string) {
	if _, ok := e.values[k]; !ok {
		e.names = append(e.names, k)
	}
	e.values[k] = v
}

func (e *environment) list() []string {
	out := make([]string, 0, len(e.names))
	for _, k := range e.names {
		out = append(out, k+"="+e.values[k])
	}
	return out
}

var dependentVar = regexp.MustCompile(`\$\(([A-Za-z_][A-Za-z0-9_.-]*)\)`)

// expandEnv replaces $(NAME) references to variables defined before, as the kubelet does.
func expandEnv(s string, env *environment) string {
	return dependentVar.ReplaceAllStringFunc(s, func(ref string) string {
		name := ref[2 : len(ref)-1]
		if v, ok := env.values[name]; ok {
			return v
		}
		return ref
	})
}

func rewriteMounts(s string, mounts []mount) string {
	for _, m := range mounts {
		if s == m.path || strings.HasPrefix(s, strings.TrimSuffix(m.path, "/")+"/") {
			return m.dir + strings.TrimPrefix(s, m.path)
		}
	}
	return s
}

// forwarded maps a Pod's address and port to the local port that its program listens on, so that
// readiness is judged by the program and not by the relay in front of it.
var forwarded sync.Map

var freePort = regexp.MustCompile(`\{free(udp)?:(\d+)\}`)

// expandFree replaces each "{free:N}" by a local port that the Pod's TCP port N is forwarded to,
// and each "{freeudp:N}" by one that its UDP port N is.
func expandFree(ctx context.Context, s, ip string) (string, error) {
	var ferr error
	s = freePort.ReplaceAllStringFunc(s, func(ref string) string {
		match := freePort.FindStringSubmatch(ref)
		target, _ := strconv.Atoi(match[2])
		front := net.JoinHostPort(ip, strconv.Itoa(target))
		var local int
		var err error
		if match[1] == "udp" {
			local, err = forwardUDP(ctx, front)
		} else {
			local, err = forward(ctx, front)
		}
		if err != nil {
			ferr = err
			return ""
		}
		return strconv.Itoa(local)
	})
	return s, ferr
}

// forwardedUDP maps a Pod's address and UDP port to the local port its program reads.
var forwardedUDP sync.Map

// forwardUDP reads datagrams on `front` and relays them to a free UDP port of 127.0.0.1 that it
// returns: each client address has a socket of its own towards the program, whose answers go back
// to the client from `front`. A client's socket closes after a minute without an answer.
func forwardUDP(ctx context.Context, front string) (int, error) {
	if back, ok := forwardedUDP.Load(front); ok {
		return back.(*net.UDPAddr).Port, nil
	}
	probe, err := net.ListenPacket("udp", "127.0.0.1:0")
	if err != nil {
		return 0, err
	}
	back := probe.LocalAddr().(*net.UDPAddr)
	probe.Close()
	frontAddr, err := net.ResolveUDPAddr("udp", front)
	if err != nil {
		return 0, err
	}
	ln, err := net.ListenUDP("udp", frontAddr)
	if err != nil {
		return 0, err
	}
	forwardedUDP.Store(front, back)
	go func() {
		<-ctx.Done()
		forwardedUDP.Delete(front)
		ln.Close()
	}()
	go func() {
		var mu sync.Mutex
		sessions := map[string]*net.UDPConn{}
		buf := make([]byte, 65536)
		for {
			n, client, err := ln.ReadFromUDP(buf)
			if err != nil {
				return
			}
			key := client.String()
			mu.Lock()
			conn, ok := sessions[key]
			if !ok {
				conn, err = net.DialUDP("udp", nil, back)
				if err != nil {
					mu.Unlock()
					continue
				}
				sessions[key] = conn
				go func(conn *net.UDPConn, client *net.UDPAddr, key string) {
					defer func() {
						mu.Lock()
						delete(sessions, key)
						mu.Unlock()
						conn.Close()
					}()
					answer := make([]byte, 65536)
					for {
						_ = conn.SetReadDeadline(time.Now().Add(time.Minute))
						m, err := conn.Read(answer)
						if err != nil {
							return
						}
						_, _ = ln.WriteToUDP(answer[:m], client)
					}
				}(conn, client, key)
			}
			mu.Unlock()
			_, _ = conn.Write(buf[:n])
		}
	}()
	return back.Port, nil
}

func (r *runner) environment(ctx context.Context, pod *corev1.Pod, c *corev1.Container, ip string,
	spec imageSpec, mountsByContainer map[string][]mount) (*environment, error) {
	mounts := mountsByContainer[c.Name]
	env := &environment{values: map[string]string{}}
	env.set("PATH", os.Getenv("PATH"))
	env.set("HOME", os.TempDir())
	env.set("HOSTNAME", pod.Name)
	env.set("POD_IP", ip)
	for k, v := range spec.Env {
		v, err := expandFree(ctx, v, ip)
		if err != nil {
			return nil, err
		}
		if strings.Contains(v, "{kubeconfig}") {
			path, err := r.writeKubeconfig(podDir(r.stateDir, pod), c.Name, mounts)
			if err != nil {
				return nil, err
			}
			v = strings.ReplaceAll(v, "{kubeconfig}", path)
		}
		env.set(k, strings.ReplaceAll(v, "{ip}", ip))
	}
	for _, from := range c.EnvFrom {
		data := map[string]string{}
		switch {
		case from.ConfigMapRef != nil:
			cm, err := r.client.CoreV1().ConfigMaps(pod.Namespace).Get(ctx, from.ConfigMapRef.Name,
				metav1.GetOptions{})
			if err != nil {
				return nil, err
			}
			data = cm.Data
		case from.SecretRef != nil:
			s, err := r.client.CoreV1().Secrets(pod.Namespace).Get(ctx, from.SecretRef.Name,
				metav1.GetOptions{})
			if err != nil {
				return nil, err
			}
			for k, v := range s.Data {
				data[k] = string(v)
			}
		}
		for k, v := range data {
			env.set(from.Prefix+k, v)
		}
	}
	for _, e := range c.Env {
		v := e.Value
		if e.ValueFrom != nil {
			var err error
			switch {
			case e.ValueFrom.FieldRef != nil:
				v, err = fieldValue(pod, e.ValueFrom.FieldRef.FieldPath, ip)
			case e.ValueFrom.SecretKeyRef != nil:
				var s *corev1.Secret
				s, err = r.client.CoreV1().Secrets(pod.Namespace).Get(ctx,
					e.ValueFrom.SecretKeyRef.Name, metav1.GetOptions{})
				if err == nil {
					v = string(s.Data[e.ValueFrom.SecretKeyRef.Key])
				}
			case e.ValueFrom.ConfigMapKeyRef != nil:
				var cm *corev1.ConfigMap
				cm, err = r.client.CoreV1().ConfigMaps(pod.Namespace).Get(ctx,
					e.ValueFrom.ConfigMapKeyRef.Name, metav1.GetOptions{})
				if err == nil {
					v = cm.Data[e.ValueFrom.ConfigMapKeyRef.Key]
				}
			case e.ValueFrom.ResourceFieldRef != nil:
				v = "1"
			}
			if err != nil {
				return nil, fmt.Errorf("variable %s: %w", e.Name, err)
			}
		} else {
			v = expandEnv(v, env)
		}
		env.set(e.Name, rewriteMounts(v, mounts))
	}
	return env, nil
}

// forward listens on `front` and relays each connection to a free port of 127.0.0.1 that it
// returns, for programs that listen on every address and so cannot share a port between Pods.
// A port already forwarded for the Pod gives the same local port: an image's variables may name
// one port in several ways (the echo server reads HTTP_PORT or TCP_PORT, as its mode says).
func forward(ctx context.Context, front string) (int, error) {
	if back, ok := forwarded.Load(front); ok {
		_, port, _ := net.SplitHostPort(back.(string))
		return strconv.Atoi(port)
	}
	probe, err := net.Listen("tcp", "127.0.0.1:0")
	if err != nil {
		return 0, err
	}
	local := probe.Addr().(*net.TCPAddr).Port
	probe.Close()
	ln, err := net.Listen("tcp", front)
	if err != nil {
		return 0, err
	}
	back := net.JoinHostPort("127.0.0.1", strconv.Itoa(local))
	forwarded.Store(front, back)
	go func() {
		<-ctx.Done()
		forwarded.Delete(front)
	}()
	go func() {
		<-ctx.Done()
		ln.Close()
	}()
	go func() {
		for {
			conn, err := ln.Accept()
			if err != nil {
				return
			}
			go relay(ctx, conn, back)
		}
	}()
	return local, nil
}

func relay(ctx context.Context, front net.Conn, back string) {
	defer front.Close()
	peer, err := (&net.Dialer{}).DialContext(ctx, "tcp", back)
	if err != nil {
		return
	}
	defer peer.Close()
	done := make(chan struct{}, 2)
	pipe := func(dst, src net.Conn) {
		_, _ = io.Copy(dst, src)
		if tcp, ok := dst.(*net.TCPConn); ok {
			_ = tcp.CloseWrite()
		}
		done <- struct{}{}
	}
	go pipe(peer, front)
	go pipe(front, peer)
	select {
	case <-ctx.Done():
	case <-done:
		select {
		case <-ctx.Done():
		case <-done:
		}
	}
}

// runnerVar is "{env:NAME}" in an image's command: the runner's own variable NAME, for a program
// whose place only the one who starts the cluster knows (the build under test).
var runnerVar = regexp.MustCompile(`\{env:([A-Za-z_][A-Za-z0-9_]*)\}`)

func expandRunnerVars(s string) (string, error) {
	var missing string
	s = runnerVar.ReplaceAllStringFunc(s, func(ref string) string {
		name := runnerVar.FindStringSubmatch(ref)[1]
		v := os.Getenv(name)
		if v == "" {
			missing = name
		}
		return v
	})
	if missing != "" {
		return "", fmt.Errorf("the pod runner's %s, which names the program that plays it, is not set",
			missing)
	}
	return s, nil
}

// serviceAccountDir is where a Pod's containers find their ServiceAccount's token, the cluster's
// CA and their namespace.
const serviceAccountDir = "/var/run/secrets/kubernetes.io/serviceaccount"

// writeKubeconfig writes, for a container that reaches the API server as its Pod's
// ServiceAccount, a kubeconfig of the token and CA of its service-account mount: in a Pod the
// program would find the server through KUBERNETES_SERVICE_HOST, the Service's cluster IP, which
// nothing serves here. It returns the file's path.
func (r *runner) writeKubeconfig(dir, container string, mounts []mount) (string, error) {
	var sa string
	for _, m := range mounts {
		if strings.TrimSuffix(m.path, "/") == serviceAccountDir {
			sa = m.dir
		}
	}
	if sa == "" {
		return "", fmt.Errorf("container %s has no service-account token mounted", container)
	}
	ns, _ := os.ReadFile(filepath.Join(sa, "namespace"))
	text := fmt.Sprintf(`apiVersion: v1
kind: Config
current-context: pod
clusters:
- name: cluster
  cluster:
    server: %s
    certificate-authority: %s
contexts:
- name: pod
  context:
    cluster: cluster
    user: pod
    namespace: %s
users:
- name: pod
  user:
    tokenFile: %s
`, r.server, filepath.Join(sa, "ca.crt"), strings.TrimSpace(string(ns)), filepath.Join(sa, "token"))
	path := filepath.Join(dir, container+".kubeconfig")
	return path, os.WriteFile(path, []byte(text), 0o600)
}
